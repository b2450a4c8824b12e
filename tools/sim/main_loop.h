#pragma once
// The game's main thread in the simulator: a frame loop that runs what other threads hand it
// (console commands, state requests) and then the frame's own work (the host's main-thread queue,
// where the plug-in's pumps run). The fake runtime has no locks, so everything that touches the
// fake game goes through here.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <vector>

namespace corvantile::sim {

class MainLoop {
public:
    explicit MainLoop(std::chrono::milliseconds frame_period) : frame_period_(frame_period) {}

    // Runs the task at the start of the next frame; from any thread.
    void post(std::function<void()> task);

    // Runs the task at the next frame and waits for its result; never from the loop's own thread.
    template <class Task>
    std::invoke_result_t<Task> call(Task task) {
        std::packaged_task<std::invoke_result_t<Task>()> packaged(std::move(task));
        auto result = packaged.get_future();
        post([&packaged] { packaged(); });
        return result.get();
    }

    void request_stop() { stop_.store(true); }
    bool stop_requested() const { return stop_.load(); }

    // Runs frames on the calling thread until a stop is requested or `keep_running` answers false.
    void run(const std::function<void()>& frame_work, const std::function<bool()>& keep_running);

private:
    std::chrono::milliseconds frame_period_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace corvantile::sim
