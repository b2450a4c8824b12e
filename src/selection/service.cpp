/*
 * Runs a companion's request to enter an exact trainee card or an exact pair of owned parents, and
 * turns the result into a status code. The public methods wrap the private ones in contained,
 * which turns an exception into a rejection. The private ones check the arguments, then that the
 * resolver is ready, and then call the driver. Refusals by those two checks return their own codes
 * without passing through reject, so they neither replace the last error nor write a log line.
 */
#include "selection/service.h"

#include <exception>
#include <string>

#include "host/host_api.h"

namespace corvantile::selection {

std::int32_t CompanionService::reject(std::string_view error_prefix, std::string_view log_prefix,
                                      std::string_view reason) const {
    status_.set_last_error(std::string(error_prefix) + std::string(reason));
    host::log_line(std::string(log_prefix) + std::string(reason));
    return CORVANTILE_COMPANION_REJECTED;
}

template <class Apply>
std::int32_t CompanionService::contained(std::string_view error_prefix, std::string_view log_prefix,
                                         Apply&& apply) const {
    // Built before the try block so that both handlers can append to it and the rejection below
    // can use it after the exception object is gone.
    std::string reason = "exception: ";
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

std::int32_t CompanionService::apply_exact_trainee_card(il2cpp::Object* step, std::int32_t card_id) const {
    return contained(TRAINEE_SERVICE_ERROR, TRAINEE_SERVICE_LOG, [&] { return apply_trainee_card(step, card_id); });
}

std::int32_t CompanionService::apply_exact_owned_parents(il2cpp::Object* step, std::int32_t parent_a,
                                                         std::int32_t parent_b) const {
    return contained(PARENT_SERVICE_ERROR, PARENT_SERVICE_LOG,
                     [&] { return apply_owned_parents(step, parent_a, parent_b); });
}

std::int32_t CompanionService::apply_trainee_card(il2cpp::Object* step, std::int32_t card_id) const {
    if (step == nullptr || card_id < 1) return CORVANTILE_COMPANION_INVALID_ARGUMENTS;
    // A companion's thread may call while start-up installs: the install's acquire comes first.
    if (!trainee_.resolver_installed() || !host::read_flag(flags_.trainee_resolver_ready)) {
        return CORVANTILE_COMPANION_RESOLVER_NOT_READY;
    }
    if (Status applied = trainee_.apply_exact_card(step, card_id); !applied) {
        return reject(TRAINEE_SERVICE_ERROR, TRAINEE_SERVICE_LOG, applied.error());
    }
    return CORVANTILE_COMPANION_APPLIED;
}

std::int32_t CompanionService::apply_owned_parents(il2cpp::Object* step, std::int32_t parent_a,
                                                   std::int32_t parent_b) const {
    // Two equal ids are invalid even when both are positive: 5 and 5 is refused here, before the
    // driver is asked.
    if (parent_a == parent_b || step == nullptr || parent_a < 1 || parent_b < 1) {
        return CORVANTILE_COMPANION_INVALID_ARGUMENTS;
    }
    if (!parents_.resolver_installed() || !host::read_flag(flags_.parent_resolver_ready)) {
        return CORVANTILE_COMPANION_RESOLVER_NOT_READY;
    }
    // The slots carry no owner viewer id and are marked Owned, so this route does not ask for a
    // rental.
    const ParentSelection wanted{ParentTarget{parent_a, std::nullopt, ParentSource::Owned},
                                 ParentTarget{parent_b, std::nullopt, ParentSource::Owned}};
    const ParentOutcome outcome = parents_.apply_exact_parents(step, wanted);
    // Anything but Selected is a rejection, so NotOwned reaches the companion with the same code
    // as an error and differs in the recorded reason.
    if (outcome.state != ReportState::Selected) return reject(PARENT_SERVICE_ERROR, PARENT_SERVICE_LOG, outcome.reason);
    return CORVANTILE_COMPANION_APPLIED;
}

CompanionService& companion_service() {
    // Built on the first call, and the language makes that safe when two threads arrive together.
    // The service keeps references, so the objects passed here must outlive it.
    static CompanionService service(trainee_driver(), parent_driver(), host::process_flags(), host::status_record());
    return service;
}

}  // namespace corvantile::selection
