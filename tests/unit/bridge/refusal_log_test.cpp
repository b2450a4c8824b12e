// The log of refused connections on a clock the test moves: the first lines of a window as they
// come, then one summary with the count of the rest once the window is over.
#include "bridge/refusal_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/fake_host.h"

namespace corvantile::bridge {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHost;

class RefusalLogTest : public testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
    }
    static std::vector<std::string> lines() { return FakeHost::instance().log_messages(); }

    RefusalLog log;
    std::chrono::nanoseconds now = 1'000s;
};

TEST_F(RefusalLogTest, AFloodLogsTheFirstTenThenOneSummaryWhenTheWindowIsOver) {
    for (int i = 0; i < 1853; ++i) log.refused("origin is not allowed", now + i * 5ms);  // 9.3 s of refusals
    EXPECT_EQ(lines().size(), 10u);
    for (const std::string& line : lines()) EXPECT_EQ(line, "[corvantile] connection ended: origin is not allowed");
    ASSERT_EQ(log.summary_due(), now + 10s);

    log.tick(now + 10s - 1ns);
    EXPECT_EQ(lines().size(), 10u) << "not before the window is over";
    log.tick(now + 10s);
    ASSERT_EQ(lines().size(), 11u);
    EXPECT_EQ(lines().back(), "[corvantile] 1843 more connections refused in the last 10 s");
    EXPECT_EQ(log.summary_due(), std::nullopt);

    log.refused("missing bridge token", now + 30s);
    EXPECT_EQ(lines().back(), "[corvantile] connection ended: missing bridge token") << "a new window logs again";
}

TEST_F(RefusalLogTest, AFewRefusalsAreLoggedAsTheyComeWithoutASummary) {
    for (int i = 0; i < 10; ++i) log.refused("request head not received within 2 s", now + i * 1s);
    EXPECT_EQ(log.summary_due(), std::nullopt);
    log.tick(now + 60s);
    EXPECT_EQ(lines().size(), 10u);
}

TEST_F(RefusalLogTest, ARefusalAfterTheWindowWritesTheSummaryFirst) {
    for (int i = 0; i < 12; ++i) log.refused("missing origin header", now);
    log.refused("host is not allowed", now + 11s);
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 12u);
    EXPECT_EQ(logged[10], "[corvantile] 2 more connections refused in the last 10 s");
    EXPECT_EQ(logged[11], "[corvantile] connection ended: host is not allowed");
}

}  // namespace
}  // namespace corvantile::bridge
