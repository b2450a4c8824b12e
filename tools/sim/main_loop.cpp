#include "main_loop.h"

#include <thread>

namespace corvantile::sim {

void MainLoop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void MainLoop::run(const std::function<void()>& frame_work, const std::function<bool()>& keep_running) {
    auto next_frame = std::chrono::steady_clock::now();
    while (!stop_requested() && keep_running()) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(tasks_);
        }
        for (const std::function<void()>& task : batch) task();
        frame_work();
        // A frame that ran long is not made up for: the next one starts a period after it.
        next_frame = std::max(next_frame + frame_period_, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next_frame);
    }
}

}  // namespace corvantile::sim
