#pragma once
// The companion service: what the seven corvantile_companion_ exports do. The two apply operations
// run the drivers' procedures on the object a companion hands in; they never touch the
// coordinator's requests, reports or observations.

#include <cstdint>
#include <string_view>

#include "corvantile/companion.h"
#include "host/process_flags.h"
#include "host/status_record.h"
#include "il2cpp/api.h"
#include "selection/parent_driver.h"
#include "selection/trainee_driver.h"

namespace corvantile::selection {

inline constexpr std::uint32_t SERVICE_ABI_VERSION = CORVANTILE_COMPANION_ABI_VERSION;

inline constexpr std::string_view TRAINEE_SERVICE_ERROR = "trainee service: ";
inline constexpr std::string_view TRAINEE_SERVICE_LOG = "[service] exact trainee rejected: ";
inline constexpr std::string_view PARENT_SERVICE_ERROR = "parent service: ";
inline constexpr std::string_view PARENT_SERVICE_LOG = "[service] exact parents rejected: ";

class CompanionService {
public:
    CompanionService(const TraineeDriver& trainee, const ParentDriver& parents, const host::ProcessFlags& flags,
                     host::StatusRecord& status)
        : trainee_(trainee), parents_(parents), flags_(flags), status_(status) {}

    // A corvantile_companion_status value; a rejection is logged and recorded as the last error. An
    // exception inside is a rejection with the reason "exception: " and its text.
    std::int32_t apply_exact_trainee_card(il2cpp::Object* step, std::int32_t card_id) const;
    std::int32_t apply_exact_owned_parents(il2cpp::Object* step, std::int32_t parent_a, std::int32_t parent_b) const;

private:
    std::int32_t apply_trainee_card(il2cpp::Object* step, std::int32_t card_id) const;
    std::int32_t apply_owned_parents(il2cpp::Object* step, std::int32_t parent_a, std::int32_t parent_b) const;
    // Runs `apply`; an exception from it becomes a rejection with the given prefixes.
    template <class Apply>
    std::int32_t contained(std::string_view error_prefix, std::string_view log_prefix, Apply&& apply) const;
    std::int32_t reject(std::string_view error_prefix, std::string_view log_prefix, std::string_view reason) const;

    const TraineeDriver& trainee_;
    const ParentDriver& parents_;
    const host::ProcessFlags& flags_;
    host::StatusRecord& status_;
};

CompanionService& companion_service();

}  // namespace corvantile::selection
