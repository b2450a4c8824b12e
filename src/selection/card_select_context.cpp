#include "selection/card_select_context.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "il2cpp/lookups.h"
#include "il2cpp/type_names.h"

namespace corvantile::selection {
namespace {

constexpr std::string_view VIEW_CONTROLLER_CLASS = "Gallop.SingleModeStartViewController";
constexpr std::string_view STEP_BASE_CLASS = "Gallop.SingleModeStartStepBase";
constexpr std::string_view GET_VIEW_CONTROLLER = "get_ViewController";
constexpr std::string_view GET_STEP_UI = "GetStepUI";
constexpr std::string_view STEP_TYPE_SUFFIX = "SingleModeStartView.Step";
constexpr std::size_t MIN_STEP_TYPE_LENGTH = 24;

bool names_the_step_enum(const std::vector<std::string>& names) {
    if (names.size() != 1) return false;
    // Only '/' is taken for a nesting separator here; a '+' stays.
    std::string dotted = names[0];
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    return dotted.size() >= MIN_STEP_TYPE_LENGTH && dotted.ends_with(STEP_TYPE_SUFFIX);
}

}  // namespace

void CardSelectContextRecord::store(const CardSelectContext& context) {
    context_ = context;
    complete_.store(true, std::memory_order_release);
}

CardSelectContextRecord& card_select_context() {
    static CardSelectContextRecord record;
    return record;
}

Status resolve_card_select_context(CardSelectContextRecord& record) {
    il2cpp::Class* controller = il2cpp::find_class(VIEW_CONTROLLER_CLASS);
    if (controller == nullptr) return fail(std::string(VIEW_CONTROLLER_CLASS) + std::string(il2cpp::CLASS_MISSING));

    Result<il2cpp::CompiledMethod> view_controller = il2cpp::resolve_method_code(STEP_BASE_CLASS, GET_VIEW_CONTROLLER, 0);
    if (!view_controller) return fail(view_controller.error());
    const std::vector<std::string> getter_names = il2cpp::param_type_names(view_controller->method);
    if (!getter_names.empty()) {
        return fail(il2cpp::unexpected_signature_text(STEP_BASE_CLASS, GET_VIEW_CONTROLLER, getter_names));
    }

    Result<il2cpp::CompiledMethod> step_ui = il2cpp::resolve_method_code(VIEW_CONTROLLER_CLASS, GET_STEP_UI, 1);
    if (!step_ui) return fail(step_ui.error());
    const std::vector<std::string> step_names = il2cpp::param_type_names(step_ui->method);
    if (!names_the_step_enum(step_names)) {
        return fail(il2cpp::unexpected_signature_text(VIEW_CONTROLLER_CLASS, GET_STEP_UI, step_names));
    }

    record.store({controller, view_controller->code, view_controller->method, step_ui->code, step_ui->method});
    return {};
}

}  // namespace corvantile::selection
