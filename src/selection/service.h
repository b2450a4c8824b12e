#pragma once
// The companion service: what the corvantile_companion_ exports do. The two apply operations
// run the drivers' procedures on the object a companion hands in; they never touch the
// coordinator's requests, reports or observations.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvantile/companion.h"
#include "game/succession_screen.h"
#include "host/main_thread.h"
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
inline constexpr std::string_view WRONG_THREAD_LOG = "[service] refused a call from a thread other than the game's main thread: ";
inline constexpr std::string_view WRONG_THREAD_ERROR = "service: not_main_thread: ";

// The reasons a companion reads back; the drivers' own reasons pass through unchanged.
inline constexpr std::string_view REASON_INVALID_ARGUMENTS = CORVANTILE_COMPANION_REASON_INVALID_ARGUMENTS;
inline constexpr std::string_view REASON_RESOLVER_NOT_READY = CORVANTILE_COMPANION_REASON_RESOLVER_NOT_READY;
inline constexpr std::string_view REASON_NOT_MAIN_THREAD = CORVANTILE_COMPANION_REASON_NOT_MAIN_THREAD;
inline constexpr std::string_view REASON_STEP_NOT_SHOWN = CORVANTILE_COMPANION_REASON_STEP_NOT_SHOWN;

// The card select step of the succession screen shown now, or null (main thread).
using ShownCardSelectStep = std::function<il2cpp::Object*()>;

class CompanionService {
public:
    CompanionService(const TraineeDriver& trainee, const ParentDriver& parents, const host::ProcessFlags& flags,
                     host::StatusRecord& status, const host::MainThread& main_thread,
                     const game::SuccessionScreen& screen, ShownCardSelectStep card_select_step)
        : trainee_(trainee),
          parents_(parents),
          flags_(flags),
          status_(status),
          main_thread_(main_thread),
          screen_(screen),
          card_select_step_(std::move(card_select_step)) {}

    // A corvantile_companion_status value; a rejection is logged and recorded as the last error. An
    // exception inside is a rejection with the reason "exception: " and its text. Off the game's
    // main thread nothing is looked at: a rejection with REASON_NOT_MAIN_THREAD, logged once per
    // thread. A step that is not the one shown now is rejected with REASON_STEP_NOT_SHOWN.
    std::int32_t apply_exact_trainee_card(il2cpp::Object* step, std::int32_t card_id);
    std::int32_t apply_exact_owned_parents(il2cpp::Object* step, std::int32_t parent_a, std::int32_t parent_b);

    // The card select step of the shown screen; null off the main thread (logged once per thread)
    // or when none is shown.
    il2cpp::Object* card_select_step();

    // Whether the caller is on the game's main thread; a first call from another thread is logged
    // with the export's name and recorded as the last error.
    bool on_main_thread(std::string_view export_name);

    // The reason of the calling thread's last apply: empty after an applied one or before any. Stays
    // valid until that thread's next apply.
    static const std::string& last_refusal_reason();

private:
    std::int32_t apply_trainee_card(il2cpp::Object* step, std::int32_t card_id);
    std::int32_t apply_owned_parents(il2cpp::Object* step, std::int32_t parent_a, std::int32_t parent_b);
    // Runs `apply`; an exception from it becomes a rejection with the given prefixes.
    template <class Apply>
    std::int32_t contained(std::string_view error_prefix, std::string_view log_prefix, Apply&& apply);
    std::int32_t reject(std::string_view error_prefix, std::string_view log_prefix, std::string_view reason) const;
    // Remembers the reason for the caller (empty for an applied one) and returns the status.
    static std::int32_t answer(std::int32_t status, std::string_view reason);

    const TraineeDriver& trainee_;
    const ParentDriver& parents_;
    const host::ProcessFlags& flags_;
    host::StatusRecord& status_;
    const host::MainThread& main_thread_;
    const game::SuccessionScreen& screen_;
    ShownCardSelectStep card_select_step_;
    std::mutex refused_threads_mutex_;
    std::vector<std::thread::id> refused_threads_;  // each thread refused off the main thread, once logged
};

CompanionService& companion_service();

}  // namespace corvantile::selection
