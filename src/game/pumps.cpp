#include "game/pumps.h"

#include <algorithm>
#include <optional>

#include "game/succession_screen.h"
#include "host/game_calls.h"
#include "host/hooks.h"
#include "host/process_flags.h"
#include "host/status_record.h"
#include "il2cpp/lookups.h"
#include "il2cpp/type_names.h"

namespace corvantile::game {
namespace {

constexpr std::string_view SUCCESSION_SELECT_CLASS = "Gallop.SingleModeStartStepSuccessionSelect";
constexpr std::string_view CARD_SELECT_CLASS = "Gallop.SingleModeStartStepCardSelect";
constexpr std::string_view VIEW_CONTROLLER_CLASS = "Gallop.SingleModeStartViewController";
constexpr std::string_view STEP_BASE_CLASS = "Gallop.SingleModeStartStepBase";
constexpr std::string_view STEP_TYPE_SUFFIX = "SingleModeStartView.Step";
constexpr std::size_t MIN_STEP_TYPE_LENGTH = 24;

constexpr std::string_view SUMMARY_LOG_PREFIX = "[pumps] ";
constexpr std::string_view ENTRY_READY = "=ready";
constexpr std::string_view ENTRY_NOT_ATTEMPTED = "=Tovrin host driver";
constexpr std::string_view ENTRY_SEPARATOR = "; ";

constexpr std::string_view PUMP_BODY_NAME = "pump";

std::atomic<PumpBody> pump_body{nullptr};

// The callback queued with the host: the host calls it without arguments, so nothing may escape it,
// neither our exceptions nor one the game raised in a call the body makes without its own guard.
void run_pump() {
    pump_queue().started();
    try {
        if (PumpBody body = pump_body.load(std::memory_order_acquire)) {
            host::guard_game_call(host::PUMPS_LOG_PREFIX, PUMP_BODY_NAME, body);
        }
    } catch (...) {
    }
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

// Finds, checks and hooks one method of a game class; the texts name the class and the method.
template <class SignatureCheck>
Status hook_game_method(std::string_view class_name, std::string_view method_name, std::int32_t parameter_count,
                        SignatureCheck signature_matches, void* detour, std::atomic<void*>& trampoline) {
    il2cpp::Class* cls = il2cpp::find_class(class_name);
    if (cls == nullptr) return fail(concat({class_name, il2cpp::CLASS_MISSING}));
    const il2cpp::Method* method = il2cpp::find_method(cls, method_name, parameter_count);
    if (method == nullptr) {
        return fail(concat({class_name, ".", method_name, "(", std::to_string(parameter_count), il2cpp::METHOD_MISSING}));
    }
    const std::vector<std::string> names = il2cpp::param_type_names(method);
    if (!signature_matches(names)) return fail(il2cpp::unexpected_signature_text(class_name, method_name, names));
    void* code = il2cpp::compiled_code(method);
    if (code == nullptr) return fail(concat({class_name, ".", method_name, il2cpp::CODE_MISSING}));
    Result<void*> hooked = host::install_hook(code, detour);
    if (!hooked) return fail(concat({class_name, ".", method_name, ": ", hooked.error()}));
    trampoline.store(*hooked, std::memory_order_release);
    return {};
}

Status resolve_legacy_select_context() {
    il2cpp::Class* controller = il2cpp::find_class(VIEW_CONTROLLER_CLASS);
    if (controller == nullptr) return fail(concat({VIEW_CONTROLLER_CLASS, il2cpp::CLASS_MISSING}));

    Result<il2cpp::CompiledMethod> view_controller = il2cpp::resolve_method_code(STEP_BASE_CLASS, "get_ViewController", 0);
    if (!view_controller) return fail(view_controller.error());
    const std::vector<std::string> getter_names = il2cpp::param_type_names(view_controller->method);
    if (!getter_names.empty()) {
        return fail(il2cpp::unexpected_signature_text(STEP_BASE_CLASS, "get_ViewController", getter_names));
    }

    Result<il2cpp::CompiledMethod> step_ui = il2cpp::resolve_method_code(VIEW_CONTROLLER_CLASS, "GetStepUI", 1);
    if (!step_ui) return fail(step_ui.error());
    const std::vector<std::string> step_names = il2cpp::param_type_names(step_ui->method);
    bool step_type_matches = step_names.size() == 1;
    if (step_type_matches) {
        // Only '/' is taken for a nesting separator here; a '+' stays.
        std::string dotted = step_names[0];
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        step_type_matches = dotted.size() >= MIN_STEP_TYPE_LENGTH && dotted.ends_with(STEP_TYPE_SUFFIX);
    }
    if (!step_type_matches) return fail(il2cpp::unexpected_signature_text(VIEW_CONTROLLER_CLASS, "GetStepUI", step_names));

    legacy_select_context().store({controller, view_controller->code, view_controller->method, step_ui->code,
                                   step_ui->method});
    return {};
}

void append_entry(std::string& summary, std::string_view name, const std::optional<Status>& outcome) {
    if (!summary.empty()) summary += ENTRY_SEPARATOR;
    summary += name;
    if (!outcome) {
        summary += ENTRY_NOT_ATTEMPTED;
    } else if (*outcome) {
        summary += ENTRY_READY;
    } else {
        summary += "=";
        summary += outcome->error();
    }
}

}  // namespace

void PumpQueue::request(bool pumps_enabled, bool step_shown, const host::HostBinding& host,
                        host::MainThreadCallback run) {
    if (!pumps_enabled || !step_shown) return;
    // The queued pump will do the work. The plain read first keeps repeated requests off the
    // locked exchange while a pump waits.
    // Both sequentially consistent: the hand-over argument in pumps.h needs them in the total order.
    if (scheduled_.load(std::memory_order_seq_cst) != 0) return;
    std::uint8_t idle = 0;
    if (!scheduled_.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) return;

    std::string_view failure;
    if (!host.is_bound()) {
        failure = HOST_NOT_INITIALIZED;
    } else {
        const host::HostApi& api = host.api();
        if (api.il2cpp_get_main_thread == nullptr || api.il2cpp_schedule_on_thread == nullptr) {
            failure = SCHEDULER_UNAVAILABLE;
        } else if (void* thread = api.il2cpp_get_main_thread()) {
            api.il2cpp_schedule_on_thread(thread, run);
            return;
        } else {
            failure = MAIN_THREAD_UNAVAILABLE;
        }
    }
    scheduled_.store(0, std::memory_order_release);  // the next event tries again
    try {
        host::set_last_error(concat({SCHEDULER_LAST_ERROR_PREFIX, failure}));
        if (host.is_bound()) {
            host.api().log(host::LOG_LEVEL, host::LOG_TARGET, host::to_host_text(concat({SCHEDULER_LOG_PREFIX, failure})).c_str());
        }
    } catch (...) {
    }
}

PumpQueue& pump_queue() {
    static PumpQueue queue;
    return queue;
}

void set_pump_body(PumpBody body) { pump_body.store(body, std::memory_order_release); }

void request_pump() {
    pump_queue().request(host::read_flag(host::process_flags().pumps_enabled), succession_screen().step_shown(),
                         host::host_binding(), &run_pump);
}

void LegacySelectContextRecord::store(const LegacySelectContext& context) {
    context_ = context;
    complete_.store(true, std::memory_order_release);
}

LegacySelectContextRecord& legacy_select_context() {
    static LegacySelectContextRecord record;
    return record;
}

Status hook_succession_select_method(std::string_view method_name, std::int32_t parameter_count,
                                     const std::vector<std::string>& expected_types, void* detour,
                                     std::atomic<void*>& trampoline) {
    return hook_game_method(SUCCESSION_SELECT_CLASS, method_name, parameter_count,
                            [&](const std::vector<std::string>& names) { return names == expected_types; }, detour,
                            trampoline);
}

std::atomic<void*> card_select_update_card_trampoline{nullptr};
std::atomic<void*> succession_decide_trampoline{nullptr};

void card_select_update_card_detour(il2cpp::Object* step, il2cpp::Object* button, const il2cpp::Method* method) {
    if (void* trampoline = card_select_update_card_trampoline.load(std::memory_order_acquire)) {
        reinterpret_cast<void (*)(il2cpp::Object*, il2cpp::Object*, const il2cpp::Method*)>(trampoline)(step, button,
                                                                                                      method);
    }
    request_pump();
}

void succession_decide_detour(il2cpp::Object* step, bool decided, il2cpp::Object* trained_chara, bool from_rental,
                              const il2cpp::Method* method) {
    if (void* trampoline = succession_decide_trampoline.load(std::memory_order_acquire)) {
        reinterpret_cast<void (*)(il2cpp::Object*, bool, il2cpp::Object*, bool, const il2cpp::Method*)>(trampoline)(
            step, decided, trained_chara, from_rental, method);
    }
    request_pump();
}

PumpInstallReport install_pumps(const host::HostApi& host) {
    const Status show = hook_succession_select_method("Show", 0, {}, reinterpret_cast<void*>(&succession_show_detour),
                                                      succession_show_trampoline);
    const Status hide = hook_succession_select_method("Hide", 1, {"System.Boolean"},
                                                      reinterpret_cast<void*>(&succession_hide_detour),
                                                      succession_hide_trampoline);
    const Status context = resolve_legacy_select_context();

    const bool scheduler = host.il2cpp_get_main_thread != nullptr && host.il2cpp_schedule_on_thread != nullptr;
    std::optional<Status> update_card;
    std::optional<Status> decide;
    if (scheduler) {
        update_card = hook_game_method(
            CARD_SELECT_CLASS, "OnUpdateCard", 1,
            [](const std::vector<std::string>& names) {
                return names.size() == 1 && il2cpp::normalize_type_name(names[0]) == "Gallop.CharacterButton";
            },
            reinterpret_cast<void*>(&card_select_update_card_detour), card_select_update_card_trampoline);
        decide = hook_game_method(
            SUCCESSION_SELECT_CLASS, "OnDecideSuccession", 3,
            [](const std::vector<std::string>& names) {
                return names.size() == 3 && names[0] == "System.Boolean" &&
                       il2cpp::normalize_type_name(names[1]) == "Gallop.WorkTrainedCharaData.TrainedCharaData" &&
                       names[2] == "System.Boolean";
            },
            reinterpret_cast<void*>(&succession_decide_detour), succession_decide_trampoline);
    }

    host::ProcessFlags& flags = host::process_flags();
    const bool core = scheduler && context && show && hide;
    host::write_flag(flags.succession_show_ready, static_cast<bool>(show));
    host::write_flag(flags.succession_hide_ready, static_cast<bool>(hide));
    host::write_flag(flags.core_pumps_ready, core);
    host::write_flag(flags.all_pumps_ready, core && update_card && *update_card && decide && *decide);
    host::write_flag(flags.pumps_enabled, core);

    std::string summary;
    append_entry(summary, "Succession.Show", show);
    append_entry(summary, "Succession.Hide", hide);
    append_entry(summary, "LegacySelect.Context", context);
    append_entry(summary, "CardSelect.OnUpdateCard", update_card);
    append_entry(summary, "Succession.OnDecideSuccession", decide);
    host::log_line(concat({SUMMARY_LOG_PREFIX, summary}));
    return {summary, show && hide};
}

}  // namespace corvantile::game
