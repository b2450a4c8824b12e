#pragma once
// Game-thread pumps: short runs of plug-in work on the game's main thread, asked for by the screen
// detours and by the selection coordinator, and coalesced so that at most one is queued with the
// host at a time. The work itself (the pump body) is handed in by start-up, because the drivers it
// runs live above this layer.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/host_api.h"
#include "host/step_result.h"
#include "il2cpp/api.h"
#include "il2cpp/method_hook.h"
#include "support/result.h"

namespace corvantile::game {

inline constexpr std::string_view HOST_NOT_INITIALIZED = "host API is not initialized";
inline constexpr std::string_view SCHEDULER_UNAVAILABLE = "host main-thread scheduler unavailable";
inline constexpr std::string_view MAIN_THREAD_UNAVAILABLE = "host main thread unavailable";
inline constexpr std::string_view SCHEDULER_LAST_ERROR_PREFIX = "Hachimi selection scheduler: ";
inline constexpr std::string_view SCHEDULER_LOG_PREFIX = "[pumps] Hachimi scheduler rejected pump: ";

// The hand-over with a requester is the store-buffering pattern: the requester stores what it
// wants done (the selection coordinator's pending-trainee hint) and then reads the queued flag
// here; a starting run clears the flag and then reads that hint. Were the stores release and the
// reads relaxed, both sides could read the old values: the requester sees a run still queued and
// leaves, the run sees nothing wanted and leaves, and the request waits for a game event that may
// never come. All four operations are sequentially consistent, so they fall in one total order:
// if the run's read of the hint comes before the requester's store of it, then the run's clear
// comes before the requester's read of the flag, which therefore sees the clear (and queues a run)
// or a later set by another requester (whose run clears after it, and so reads the hint after the
// store). Requesters that hand over under a mutex the run takes after its clear (the parents
// request) need none of this: the mutex orders them the same way.
class PumpQueue {
public:
    // Queues `run` with the host's main-thread scheduler, unless pumps are disabled, no succession
    // step is shown, or a run is queued already. A scheduling failure leaves nothing queued and is
    // recorded as the last error and logged. Never throws.
    void request(bool pumps_enabled, bool step_shown, const host::HostBinding& host, host::MainThreadCallback run);
    // The queued run has started: the next request queues another.
    void started() { scheduled_.store(0, std::memory_order_seq_cst); }
    bool scheduled() const { return scheduled_.load(std::memory_order_seq_cst) != 0; }

private:
    std::atomic<std::uint8_t> scheduled_{0};  // 1 from a successful request until the run starts
};

PumpQueue& pump_queue();

using PumpBody = void (*)();
// Set by start-up before the pump hooks are installed.
void set_pump_body(PumpBody body);

// Asks for one run of the pump body on the game's main thread (from any thread).
void request_pump();
// The same while no succession step is shown, for work that needs no screen (a late registration's
// first delivery); nothing while pumps are disabled.
void request_delivery_pump();

// Which pump pieces are installed; start-up turns them into the readiness flags.
struct PumpReadiness {
    bool succession_show = false;
    bool succession_hide = false;
    bool core = false;  // the scheduler, the card select context, Show and Hide: pumps can run
    bool all = false;   // core, and both hooks that only serve pumps
};

struct PumpInstallReport {
    host::StepResult step;  // ready when Succession.Show and Succession.Hide are both hooked; the summary
    PumpReadiness readiness;
};

// The pumps step of start-up: the hooks, and the logged summary of them and of the card select
// context, which start-up resolves before (in the layer that uses it) and hands in. The hooks that
// only serve pumps are attempted only when `host` offers the main-thread scheduler.
PumpInstallReport install_pumps(const host::HostApi& host, const Status& card_select_context);

// The detours that ask for a pump after the game's own code.
using CardSelectUpdateCard = void(il2cpp::Object* step, il2cpp::Object* button, const il2cpp::Method* method);
using SuccessionDecide = void(il2cpp::Object* step, bool decided, il2cpp::Object* trained_chara, bool from_rental,
                              const il2cpp::Method* method);
void card_select_update_card_detour(il2cpp::Object* step, il2cpp::Object* button, const il2cpp::Method* method);
void succession_decide_detour(il2cpp::Object* step, bool decided, il2cpp::Object* trained_chara, bool from_rental,
                              const il2cpp::Method* method);
extern il2cpp::MethodHook<CardSelectUpdateCard> card_select_update_card_hook;
extern il2cpp::MethodHook<SuccessionDecide> succession_decide_hook;

}  // namespace corvantile::game
