// The simulator's main loop: what other threads hand it runs on the loop's own thread, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "main_loop.h"

namespace corvantile::sim {
namespace {

// Three blocking calls and then two posts come from one other thread, so the expected order is
// exactly 0, 1, 2, 3.
TEST(SimMainLoop, CallsFromOtherThreadsRunOnTheLoopThreadInOrderBeforeTheFrameWork) {
    MainLoop loop(std::chrono::milliseconds(1));
    std::vector<int> order;  // touched by the loop thread only
    std::thread::id frame_thread;
    std::atomic<int> frames{0};

    std::thread caller([&] {
        for (int i = 0; i < 3; ++i) {
            // `call` hands back what the lambda returned, so each call has finished before the
            // next one is issued.
            const std::thread::id ran_on = loop.call([&, i] {
                order.push_back(i);
                return std::this_thread::get_id();
            });
            EXPECT_NE(ran_on, std::this_thread::get_id());
        }
        loop.post([&] { order.push_back(3); });
        // Posted after the push of 3: as posts run in order, the stop cannot overtake that push.
        loop.post([&] { loop.request_stop(); });
    });
    loop.run(
        [&] {
            frame_thread = std::this_thread::get_id();
            ++frames;
        },
        [] { return true; });
    caller.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(frame_thread, std::this_thread::get_id());
    // Only a lower bound, since the number of turns depends on how the two threads are scheduled.
    EXPECT_GE(frames.load(), 3);
    EXPECT_TRUE(loop.stop_requested());
}

TEST(SimMainLoop, TheLoopEndsWhenItsConditionFails) {
    MainLoop loop(std::chrono::milliseconds(1));
    int frames = 0;
    // Frame work runs for the counts 0 to 4; at 5 the condition fails, and no stop request was
    // involved.
    loop.run([&] { ++frames; }, [&] { return frames < 5; });
    EXPECT_EQ(frames, 5);
    EXPECT_FALSE(loop.stop_requested());
}

}  // namespace
}  // namespace corvantile::sim
