#pragma once
// The game's main thread, as the plug-in learns it: the thread its hooks and pumps run on. The
// roster, screen, card update and decision detours and the pump body note the calling thread; the
// first one noted is kept. Exports that touch the game compare the caller with it, so that a
// companion's own thread never runs game methods (managed code on a thread the runtime may not know,
// racing the main thread). Before any hook has run the main thread is unknown and no caller counts
// as it.

#include <atomic>
#include <thread>

namespace corvantile::host {

class MainThread {
public:
    void note_current() noexcept {
        std::thread::id unknown{};
        if (id_.load(std::memory_order_acquire) != unknown) return;
        id_.compare_exchange_strong(unknown, std::this_thread::get_id(), std::memory_order_acq_rel);
    }
    bool is_current() const noexcept {
        const std::thread::id kept = id_.load(std::memory_order_acquire);
        return kept != std::thread::id{} && kept == std::this_thread::get_id();
    }

private:
    std::atomic<std::thread::id> id_{};
};

MainThread& main_thread();
inline void note_main_thread() noexcept { main_thread().note_current(); }

}  // namespace corvantile::host
