#pragma once
// Game-thread pumps: short runs of plug-in work on the game's main thread, asked for by the screen
// detours and by the selection coordinator, and coalesced so that at most one is queued with the
// host at a time. The work itself (the pump body) is handed in by start-up, because the drivers it
// runs live above this layer.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"
#include "il2cpp/api.h"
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

// What the pump body needs to reach the card select step from the succession step: written once by
// install_pumps, read by the pump body on the main thread.
struct LegacySelectContext {
    il2cpp::Class* view_controller_class = nullptr;    // Gallop.SingleModeStartViewController
    void* get_view_controller_code = nullptr;          // Gallop.SingleModeStartStepBase.get_ViewController()
    const il2cpp::Method* get_view_controller_method = nullptr;
    void* get_step_ui_code = nullptr;                  // Gallop.SingleModeStartViewController.GetStepUI(Step)
    const il2cpp::Method* get_step_ui_method = nullptr;
};

class LegacySelectContextRecord {
public:
    void store(const LegacySelectContext& context);
    // Null until the pumps step has resolved the context.
    const LegacySelectContext* get() const {
        return complete_.load(std::memory_order_acquire) ? &context_ : nullptr;
    }

private:
    LegacySelectContext context_;
    std::atomic<bool> complete_{false};
};

LegacySelectContextRecord& legacy_select_context();

// Hooks a method of Gallop.SingleModeStartStepSuccessionSelect whose parameter type names equal
// `expected_types` byte for byte, and stores the trampoline in `trampoline`.
Status hook_succession_select_method(std::string_view method_name, std::int32_t parameter_count,
                                     const std::vector<std::string>& expected_types, void* detour,
                                     std::atomic<void*>& trampoline);

struct PumpInstallReport {
    std::string summary;
    bool success;  // Succession.Show and Succession.Hide are both hooked
};

// The pumps step of start-up: hooks, context, readiness flags, and the logged summary. The hooks
// that only serve pumps are attempted only when `host` offers the main-thread scheduler.
PumpInstallReport install_pumps(const host::HostApi& host);
inline PumpInstallReport install_pumps() { return install_pumps(host::host_api()); }

// The detours that ask for a pump after the game's own code.
void card_select_update_card_detour(il2cpp::Object* step, il2cpp::Object* button, const il2cpp::Method* method);
void succession_decide_detour(il2cpp::Object* step, bool decided, il2cpp::Object* trained_chara, bool from_rental,
                              const il2cpp::Method* method);
extern std::atomic<void*> card_select_update_card_trampoline;
extern std::atomic<void*> succession_decide_trampoline;

}  // namespace corvantile::game
