// The card select driver: how a companion's card button reaches the card select step, once per
// throttle window, and the parent step on every call.
#include "selection/card_select_driver.h"

#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CareerStartScreen;

class CardSelectTest : public PumpFixture {
protected:
    explicit CardSelectTest(testkit::FakeCareerStartPieces pieces = {}) : PumpFixture(pieces) {}

    std::uint64_t now_ms = 1'700'000'000'000;
    il2cpp::Object* button = career.new_card_button(view.card_select_step);
    CardSelectDriver driver{trainee_resolver, trainee, parents, guests, screen, flags, [this] { return now_ms; }};
};

TEST_F(CardSelectTest, RunsTheTraineeStepOncePerWindowAndTheParentStepOnEveryCall) {
    driver.enable();
    EXPECT_TRUE(host::read_flag(flags.card_select_driver_enabled));
    const std::uint64_t start = now_ms;
    struct Call {
        std::uint64_t at_ms;
        std::int32_t planned_card;  // a newer trainee plan before the call
        std::vector<std::string> reports;
    };
    const std::vector<Call> calls = {
        {0, 100201, {"selected"}},  // opens a window
        {20, 100301, {}},           // in the same window, which has run the trainee step already
        {100, 0, {}},               // skipped
        {250, 0, {"selected"}},     // opens the next window
    };
    std::uint64_t revision = 1;
    for (const Call& call : calls) {
        now_ms = start + call.at_ms;
        if (call.planned_card != 0) plan_trainee(revision++, call.planned_card);
        const std::int32_t parent = move_slot_one();
        EXPECT_TRUE(driver.pump_button(button)) << call.at_ms;
        EXPECT_EQ(report_states(), call.reports) << call.at_ms;
        EXPECT_EQ(observed_slot_one(), parent) << call.at_ms;
    }
    EXPECT_EQ(career.entered_card(view.entry), 100301);
    EXPECT_EQ(capture_calls.size(), 2 * calls.size()) << "the parent step's guest capture reads both lists each time";
}

TEST_F(CardSelectTest, FindsTheStepAsTheButtonsParentWithTheTwoParameterLookup) {
    driver.enable();
    driver.pump_button(button);
    ASSERT_EQ(career.component_lookups.size(), 1u);
    EXPECT_EQ(career.component_lookups[0].component, button);
    EXPECT_EQ(career.component_lookups[0].type, runtime.type_object(runtime.type_of(career.hooks.card_select)));
    EXPECT_EQ(career.component_lookups[0].parameter_count, 2);
    EXPECT_FALSE(career.component_lookups[0].include_inactive);
}

TEST_F(CardSelectTest, ANullButtonADisabledDriverOrAHiddenScreenRunNothing) {
    plan_trainee(1, 100201);
    move_slot_one();
    EXPECT_FALSE(driver.pump_button(button));  // not enabled
    driver.enable();
    EXPECT_FALSE(driver.pump_button(nullptr));
    screen.hidden();
    EXPECT_FALSE(driver.pump_button(button));

    EXPECT_THAT(career.component_lookups, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_EQ(observed().sequence, 0u);
    EXPECT_THAT(capture_calls, IsEmpty());
}

class CardSelectOneParameterTest : public CardSelectTest {
protected:
    CardSelectOneParameterTest() : CardSelectTest({.component_lookup_with_flag = false}) {}
};

TEST_F(CardSelectOneParameterTest, UsesTheOneParameterLookup) {
    driver.enable();
    plan_trainee(1, 100301);
    EXPECT_TRUE(driver.pump_button(button));
    ASSERT_EQ(career.component_lookups.size(), 1u);
    EXPECT_EQ(career.component_lookups[0].parameter_count, 1);
    EXPECT_THAT(report_states(), ElementsAre("selected"));
}

TEST_F(CardSelectTest, AButtonOutsideTheCardSelectStepReachesOnlyTheParentStep) {
    driver.enable();
    plan_trainee(1, 100301);
    const std::int32_t parent = move_slot_one();
    EXPECT_TRUE(driver.pump_button(career.new_card_button(nullptr)));
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_EQ(observed_slot_one(), parent);
}

class CardSelectWithoutResolverTest : public DriverFixture {
protected:
    host::ProcessFlags flags;
    CareerStartScreen view = career.new_screen({100101}, 100101);
    CardSelectDriver driver{trainee_resolver, trainee, parents, guests,
                            screen,           flags,   [] { return std::uint64_t{1'000'000}; }};
};

TEST_F(CardSelectWithoutResolverTest, APendingRequestEndsWithModuleNotReady) {
    screen.shown(view.succession_step);
    driver.enable();
    plan_trainee(1, 100101);
    EXPECT_TRUE(driver.pump_button(career.new_card_button(view.card_select_step)));
    EXPECT_THAT(report_states(), ElementsAre("error/module_not_ready"));
    EXPECT_THAT(career.component_lookups, IsEmpty());
}

}  // namespace
}  // namespace corvantile::selection
