#include "selection/service.h"

#include <algorithm>
#include <exception>
#include <string>

#include "host/host_api.h"
#include "selection/selection_pump.h"

namespace corvantile::selection {

// The public header spells the drivers' reasons out for C companions; these keep the two in step.
static_assert(REASON_UNEXPECTED_STEP_CLASS == CORVANTILE_COMPANION_REASON_UNEXPECTED_STEP_CLASS);
static_assert(REASON_ENTRY_OFFSET_INVALID == CORVANTILE_COMPANION_REASON_ENTRY_INFO_OFFSET_INVALID);
static_assert(REASON_ENTRY_UNAVAILABLE == CORVANTILE_COMPANION_REASON_ENTRY_INFO_UNAVAILABLE);
static_assert(REASON_CARD_ID_OFFSET_INVALID == CORVANTILE_COMPANION_REASON_ENTRY_CARD_ID_OFFSET_INVALID);
static_assert(REASON_SELECTION_METHODS_UNAVAILABLE == CORVANTILE_COMPANION_REASON_SELECTION_METHODS_UNAVAILABLE);
static_assert(REASON_SELECTION_NOT_APPLIED == CORVANTILE_COMPANION_REASON_SELECTION_NOT_APPLIED);
static_assert(REASON_CHANGED_DURING_LOAD == CORVANTILE_COMPANION_REASON_SELECTION_CHANGED_DURING_LOAD);
static_assert(REASON_PARENT_STATE_UNAVAILABLE == CORVANTILE_COMPANION_REASON_PARENT_STATE_UNAVAILABLE);
static_assert(REASON_PARENT_A_NOT_OWNED == CORVANTILE_COMPANION_REASON_PARENT_A_NOT_OWNED);
static_assert(REASON_PARENT_B_NOT_OWNED == CORVANTILE_COMPANION_REASON_PARENT_B_NOT_OWNED);
static_assert(REASON_UNEXPECTED_TRAINED_CHARA_CLASS == CORVANTILE_COMPANION_REASON_UNEXPECTED_TRAINED_CHARA_CLASS);
static_assert(REASON_SELECTED_PARENT_IDENTITY_UNAVAILABLE ==
              CORVANTILE_COMPANION_REASON_SELECTED_PARENT_IDENTITY_UNAVAILABLE);
static_assert(REASON_SELECTION_METHOD_UNAVAILABLE == CORVANTILE_COMPANION_REASON_SELECTION_METHOD_UNAVAILABLE);
static_assert(REASON_PARENT_STATE_UNAVAILABLE_AFTER ==
              CORVANTILE_COMPANION_REASON_PARENT_STATE_UNAVAILABLE_AFTER_SELECTION);
static_assert(REASON_PARENT_A_NOT_APPLIED == CORVANTILE_COMPANION_REASON_PARENT_A_SELECTION_NOT_APPLIED);
static_assert(REASON_PARENT_B_NOT_APPLIED == CORVANTILE_COMPANION_REASON_PARENT_B_SELECTION_NOT_APPLIED);

namespace {

// The reason of each thread's last apply, read back through its own export.
std::string& caller_reason() {
    thread_local std::string reason;
    return reason;
}

}  // namespace

const std::string& CompanionService::last_refusal_reason() { return caller_reason(); }

std::int32_t CompanionService::answer(std::int32_t status, std::string_view reason) {
    caller_reason().assign(reason);
    return status;
}

std::int32_t CompanionService::reject(std::string_view error_prefix, std::string_view log_prefix,
                                      std::string_view reason) const {
    caller_reason().assign(reason);
    status_.set_last_error(std::string(error_prefix) + std::string(reason));
    host::log_line(std::string(log_prefix) + std::string(reason));
    return CORVANTILE_COMPANION_REJECTED;
}

bool CompanionService::on_main_thread(std::string_view export_name) {
    if (main_thread_.is_current()) return true;
    std::lock_guard lock(refused_threads_mutex_);
    const std::thread::id caller = std::this_thread::get_id();
    if (std::find(refused_threads_.begin(), refused_threads_.end(), caller) == refused_threads_.end()) {
        refused_threads_.push_back(caller);
        status_.set_last_error(std::string(WRONG_THREAD_ERROR) + std::string(export_name));
        host::log_line(std::string(WRONG_THREAD_LOG) + std::string(export_name));
    }
    return false;
}

template <class Apply>
std::int32_t CompanionService::contained(std::string_view error_prefix, std::string_view log_prefix, Apply&& apply) {
    std::string reason = CORVANTILE_COMPANION_REASON_EXCEPTION_PREFIX;
    try {
        return apply();
    } catch (const std::exception& failure) {
        reason += failure.what();
    } catch (...) {
        reason += "unknown";
    }
    // Recording may itself fail to allocate; the export's own guard then returns the rejection.
    return reject(error_prefix, log_prefix, reason);
}

std::int32_t CompanionService::apply_exact_trainee_card(il2cpp::Object* step, std::int32_t card_id) {
    return contained(TRAINEE_SERVICE_ERROR, TRAINEE_SERVICE_LOG, [&] { return apply_trainee_card(step, card_id); });
}

std::int32_t CompanionService::apply_exact_owned_parents(il2cpp::Object* step, std::int32_t parent_a,
                                                         std::int32_t parent_b) {
    return contained(PARENT_SERVICE_ERROR, PARENT_SERVICE_LOG,
                     [&] { return apply_owned_parents(step, parent_a, parent_b); });
}

il2cpp::Object* CompanionService::card_select_step() {
    if (!on_main_thread("corvantile_companion_card_select_step")) return nullptr;
    return card_select_step_();
}

std::int32_t CompanionService::apply_trainee_card(il2cpp::Object* step, std::int32_t card_id) {
    if (step == nullptr || card_id < 1) return answer(CORVANTILE_COMPANION_INVALID_ARGUMENTS, REASON_INVALID_ARGUMENTS);
    // A companion's thread may call while start-up installs: the install's acquire comes first.
    if (!trainee_.resolver_installed() || !host::read_flag(flags_.trainee_resolver_ready)) {
        return answer(CORVANTILE_COMPANION_RESOLVER_NOT_READY, REASON_RESOLVER_NOT_READY);
    }
    if (!on_main_thread("corvantile_companion_apply_exact_trainee_card")) {
        return answer(CORVANTILE_COMPANION_REJECTED, REASON_NOT_MAIN_THREAD);
    }
    // A step kept past its screen may be half torn down or freed: only the shown one is read.
    if (step != card_select_step_()) return reject(TRAINEE_SERVICE_ERROR, TRAINEE_SERVICE_LOG, REASON_STEP_NOT_SHOWN);
    if (Status applied = trainee_.apply_exact_card(step, card_id); !applied) {
        return reject(TRAINEE_SERVICE_ERROR, TRAINEE_SERVICE_LOG, applied.error());
    }
    return answer(CORVANTILE_COMPANION_APPLIED, {});
}

std::int32_t CompanionService::apply_owned_parents(il2cpp::Object* step, std::int32_t parent_a,
                                                   std::int32_t parent_b) {
    if (parent_a == parent_b || step == nullptr || parent_a < 1 || parent_b < 1) {
        return answer(CORVANTILE_COMPANION_INVALID_ARGUMENTS, REASON_INVALID_ARGUMENTS);
    }
    if (!parents_.resolver_installed() || !host::read_flag(flags_.parent_resolver_ready)) {
        return answer(CORVANTILE_COMPANION_RESOLVER_NOT_READY, REASON_RESOLVER_NOT_READY);
    }
    if (!on_main_thread("corvantile_companion_apply_exact_owned_parents")) {
        return answer(CORVANTILE_COMPANION_REJECTED, REASON_NOT_MAIN_THREAD);
    }
    if (step != screen_.current_step()) return reject(PARENT_SERVICE_ERROR, PARENT_SERVICE_LOG, REASON_STEP_NOT_SHOWN);
    const ParentSelection wanted{ParentTarget{parent_a, std::nullopt, ParentSource::Owned},
                                 ParentTarget{parent_b, std::nullopt, ParentSource::Owned}};
    const ParentOutcome outcome = parents_.apply_exact_parents(step, wanted);
    if (outcome.state != ReportState::Selected) return reject(PARENT_SERVICE_ERROR, PARENT_SERVICE_LOG, outcome.reason);
    return answer(CORVANTILE_COMPANION_APPLIED, {});
}

CompanionService& companion_service() {
    static CompanionService service(trainee_driver(), parent_driver(), host::process_flags(), host::status_record(),
                                    host::main_thread(), game::succession_screen(),
                                    [] { return selection_pump().shown_card_select_step(); });
    return service;
}

}  // namespace corvantile::selection
