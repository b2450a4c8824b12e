#include "game/pumps.h"

#include <optional>
#include <vector>

#include "game/succession_screen.h"
#include "host/game_calls.h"
#include "host/main_thread.h"
#include "host/process_flags.h"
#include "host/status_record.h"
#include "il2cpp/exports.h"
#include "il2cpp/lookups.h"
#include "il2cpp/type_names.h"

namespace corvantile::game {
namespace {

constexpr std::string_view SUCCESSION_SELECT_CLASS = "Gallop.SingleModeStartStepSuccessionSelect";
constexpr std::string_view CARD_SELECT_CLASS = "Gallop.SingleModeStartStepCardSelect";

constexpr std::string_view SUMMARY_LOG_PREFIX = "[pumps] ";
constexpr std::string_view ENTRY_READY = "=ready";
constexpr std::string_view ENTRY_NOT_ATTEMPTED = "=Tovrin host driver";
constexpr std::string_view ENTRY_SEPARATOR = "; ";

constexpr std::string_view PUMP_BODY_NAME = "pump";

std::atomic<PumpBody> pump_body{nullptr};

// The callback queued with the host: the host calls it without arguments, so nothing may escape it,
// neither our exceptions nor one the game raised in a call the body makes without its own guard.
void run_pump() {
    host::note_main_thread();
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

// The texts of a failed pump hook name the class and the method.
il2cpp::MethodHookTexts game_method_texts(const il2cpp::MethodTarget& target) {
    const std::string method = concat({target.class_name, ".", target.method_name});
    return {.class_missing = concat({target.class_name, il2cpp::CLASS_MISSING}),
            .method_missing = concat({method, "(", std::to_string(target.parameter_count), il2cpp::METHOD_MISSING}),
            .signature_mismatch_prefix = concat({method, il2cpp::UNEXPECTED_SIGNATURE}),
            .code_missing = concat({method, il2cpp::CODE_MISSING}),
            .hook_failed_prefix = method + ": "};
}

template <class Signature>
Status hook_game_method(il2cpp::MethodHook<Signature>& hook, const il2cpp::MethodTarget& target,
                        typename il2cpp::MethodHook<Signature>::Function detour) {
    const Result<il2cpp::HookedMethod> hooked =
        hook.install(il2cpp::api_tables(), target, game_method_texts(target), detour);
    if (!hooked) return fail(hooked.error());
    return {};
}

// The succession screen's parameter types are compared byte for byte, the others after the nesting
// separators are normalised.
constexpr il2cpp::MethodTarget SUCCESSION_SHOW = {
    .search = il2cpp::ClassSearch::every_assembly,
    .class_name = SUCCESSION_SELECT_CLASS,
    .method_name = "Show",
    .parameter_count = 0,
    .signature_matches = [](const std::vector<std::string>& names) { return names.empty(); },
    .statics = il2cpp::StaticMethods::not_checked};

constexpr il2cpp::MethodTarget SUCCESSION_HIDE = {
    .search = il2cpp::ClassSearch::every_assembly,
    .class_name = SUCCESSION_SELECT_CLASS,
    .method_name = "Hide",
    .parameter_count = 1,
    .signature_matches =
        [](const std::vector<std::string>& names) { return names == std::vector<std::string>{"System.Boolean"}; },
    .statics = il2cpp::StaticMethods::not_checked};

constexpr il2cpp::MethodTarget CARD_SELECT_UPDATE_CARD = {
    .search = il2cpp::ClassSearch::every_assembly,
    .class_name = CARD_SELECT_CLASS,
    .method_name = "OnUpdateCard",
    .parameter_count = 1,
    .signature_matches =
        [](const std::vector<std::string>& names) {
            return names.size() == 1 && il2cpp::normalize_type_name(names[0]) == "Gallop.CharacterButton";
        },
    .statics = il2cpp::StaticMethods::not_checked};

constexpr il2cpp::MethodTarget SUCCESSION_DECIDE = {
    .search = il2cpp::ClassSearch::every_assembly,
    .class_name = SUCCESSION_SELECT_CLASS,
    .method_name = "OnDecideSuccession",
    .parameter_count = 3,
    .signature_matches =
        [](const std::vector<std::string>& names) {
            return names.size() == 3 && names[0] == "System.Boolean" &&
                   il2cpp::normalize_type_name(names[1]) == "Gallop.WorkTrainedCharaData.TrainedCharaData" &&
                   names[2] == "System.Boolean";
        },
    .statics = il2cpp::StaticMethods::not_checked};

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

void request_delivery_pump() {
    // Without pumps (no scheduler, or before start-up) there is nothing to ask; the delivery then
    // waits for the next pump there is.
    if (!host::read_flag(host::process_flags().pumps_enabled)) return;
    pump_queue().request(true, true, host::host_binding(), &run_pump);
}

il2cpp::MethodHook<CardSelectUpdateCard> card_select_update_card_hook;
il2cpp::MethodHook<SuccessionDecide> succession_decide_hook;

void card_select_update_card_detour(il2cpp::Object* step, il2cpp::Object* button, const il2cpp::Method* method) {
    host::note_main_thread();
    card_select_update_card_hook.call_original(step, button, method);
    request_pump();
}

void succession_decide_detour(il2cpp::Object* step, bool decided, il2cpp::Object* trained_chara, bool from_rental,
                              const il2cpp::Method* method) {
    host::note_main_thread();
    succession_decide_hook.call_original(step, decided, trained_chara, from_rental, method);
    request_pump();
}

PumpInstallReport install_pumps(const host::HostApi& host, const Status& card_select_context) {
    const Status show = hook_game_method(succession_show_hook, SUCCESSION_SHOW, &succession_show_detour);
    const Status hide = hook_game_method(succession_hide_hook, SUCCESSION_HIDE, &succession_hide_detour);

    const bool scheduler = host.il2cpp_get_main_thread != nullptr && host.il2cpp_schedule_on_thread != nullptr;
    std::optional<Status> update_card;
    std::optional<Status> decide;
    if (scheduler) {
        update_card =
            hook_game_method(card_select_update_card_hook, CARD_SELECT_UPDATE_CARD, &card_select_update_card_detour);
        decide = hook_game_method(succession_decide_hook, SUCCESSION_DECIDE, &succession_decide_detour);
    }

    PumpReadiness readiness;
    readiness.succession_show = static_cast<bool>(show);
    readiness.succession_hide = static_cast<bool>(hide);
    readiness.core = scheduler && card_select_context && show && hide;
    readiness.all = readiness.core && update_card && *update_card && decide && *decide;

    std::string summary;
    append_entry(summary, "Succession.Show", show);
    append_entry(summary, "Succession.Hide", hide);
    append_entry(summary, "LegacySelect.Context", card_select_context);
    append_entry(summary, "CardSelect.OnUpdateCard", update_card);
    append_entry(summary, "Succession.OnDecideSuccession", decide);
    host::log_line(concat({SUMMARY_LOG_PREFIX, summary}));
    return {host::StepResult::judged(show && hide, std::move(summary)), readiness};
}

}  // namespace corvantile::game
