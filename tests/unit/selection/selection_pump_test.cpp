// The pump body and the legacy select driver: how each reaches the card select step and the
// parent step.
#include "selection/trainee_driver.h"

#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CareerStartScreen;

class PumpFixture : public DriverFixture {
protected:
    explicit PumpFixture(testkit::FakeCareerStartPieces pieces = {}) : DriverFixture(pieces) {}

    void SetUp() override {
        DriverFixture::SetUp();
        install_trainee_resolver();
        install_parent_resolver();
        screen.shown(view.succession_step);
    }

    // Puts another owned character into slot 1, so that a parent step shows in the observation.
    std::int32_t move_slot_one() {
        const std::int32_t id = next_parent_id++;
        career.set_parent_in_slot(view.entry, 1, game.add_trained_chara_data(id));
        return id;
    }
    std::optional<std::int32_t> observed_slot_one() {
        const ObservedSnapshot seen = observed();
        if (!seen.parents || !seen.parents->parent_a) return std::nullopt;
        return seen.parents->parent_a->trained_chara_id;
    }

    host::ProcessFlags flags;
    CareerStartScreen view = career.new_screen({100101, 100201, 100301}, 100101);
    std::int32_t next_parent_id = 7;
};

// ---- the pump body -------------------------------------------------------------------------------

class SelectionPumpTest : public PumpFixture {
protected:
    void SetUp() override {
        PumpFixture::SetUp();
        host::write_flag(flags.pumps_enabled, true);
    }

    void store_context() {
        const il2cpp::Method* getter = runtime.method(career.hooks.step_base, "get_ViewController", 0);
        const il2cpp::Method* step_ui = runtime.method(career.hooks.view_controller, "GetStepUI", 1);
        context.store({career.hooks.view_controller, il2cpp::compiled_code(getter), getter,
                       il2cpp::compiled_code(step_ui), step_ui});
    }

    CardSelectContextRecord context;
    SelectionPump pump{trainee, parents, screen, context, flags};
};

TEST_F(SelectionPumpTest, ReachesTheCardSelectStepThroughTheViewControllerThenRunsTheParentStep) {
    store_context();
    plan_trainee(3, 100201);
    const std::int32_t parent = move_slot_one();
    pump.run();

    EXPECT_THAT(career.hooks.get_step_ui_calls, ElementsAre(CARD_SELECT_STEP_VALUE));
    EXPECT_EQ(career.entered_card(view.entry), 100201);
    EXPECT_THAT(report_states(), ElementsAre("selected"));
    EXPECT_EQ(observed_slot_one(), parent);
}

TEST_F(SelectionPumpTest, APlanTakesEffectInTheGameAndItsReportsAndObservationFollow) {
    store_context();
    int pump_requests = 0;
    coordinator.link_game({[&] { ++pump_requests; }, [this] { return screen.current_step() != nullptr; }});
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    il2cpp::Object* rented = game.new_trained_chara_data(8, 900);
    career.set_rentals(view.entry, {game.new_trained_chara_data(8, 901), rented}, {});

    hand_over(R"({"revision":9,"trainee":{"card_id":100201,"base_chara_id":1002},"parents":)"
              R"({"a":{"trained_chara_id":7,"source":"owned"},)"
              R"("b":{"trained_chara_id":8,"owner_viewer_id":900,"source":"rental"}}})");
    EXPECT_GE(pump_requests, 1);
    pump.run();

    EXPECT_EQ(career.entered_card(view.entry), 100201);
    EXPECT_EQ(career.parent_in_slot(view.entry, 1), seven);
    EXPECT_EQ(career.parent_in_slot(view.entry, 2), rented);
    const std::vector<nlohmann::json> reports = status_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["target"], "trainee");
    EXPECT_EQ(reports[0]["state"], "selected");
    EXPECT_EQ(reports[1]["target"], "parents");
    EXPECT_EQ(reports[1]["state"], "selected");
    EXPECT_EQ(reports[1]["revision"], 9);

    std::vector<nlohmann::json> sent;
    std::uint64_t marker = 0;
    const Status observed_sent = coordinator.send_observed_if_changed(
        [&](const nlohmann::json& envelope) -> Status {
            sent.push_back(envelope);
            return {};
        },
        marker, false);
    ASSERT_TRUE(observed_sent) << observed_sent.error();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "selection.observed");
    nlohmann::json payload = sent[0]["payload"];
    EXPECT_EQ(payload["revision"], observed().sequence);
    payload.erase("revision");
    EXPECT_EQ(write_json(payload),
              R"({"owned_trainee_card_ids":[100101,100201,100301],"parents":)"
              R"({"a":{"owner_viewer_id":null,"source":"owned","trained_chara_id":7},"a_trained_chara_id":7,)"
              R"("b":{"owner_viewer_id":900,"source":"rental","trained_chara_id":8},"b_trained_chara_id":8},)"
              R"("trainee":{"base_chara_id":1002,"card_id":100201}})");
}

// The game destroys the shown step without Hide and the collector frees it: a plan that arrives then
// waits for a screen instead of calling the game on freed memory (the fake runtime stops the process
// on any use of a collected object), and the next screen shown takes it.
TEST_F(SelectionPumpTest, APlanAfterTheShownStepWasCollectedWaitsForTheNextScreen) {
    store_context();
    runtime.collect(view.succession_step);
    plan_trainee(3, 100201);
    pump.run();
    EXPECT_THAT(career.hooks.get_step_ui_calls, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());

    const CareerStartScreen next = career.new_screen({100101, 100201}, 100101);
    screen.shown(next.succession_step);
    pump.run();
    EXPECT_EQ(career.entered_card(next.entry), 100201);
    EXPECT_THAT(report_states(), ElementsAre("selected"));
}

TEST_F(SelectionPumpTest, WithoutTheContextOnlyTheParentStepRuns) {
    plan_trainee(3, 100201);
    const std::int32_t parent = move_slot_one();
    pump.run();
    EXPECT_THAT(career.hooks.get_step_ui_calls, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());  // the trainee request waits for a reachable step
    EXPECT_EQ(observed_slot_one(), parent);
}

TEST_F(SelectionPumpTest, AViewControllerOfAnotherClassIsNotAskedForItsStep) {
    store_context();
    runtime.set_field(view.succession_step, "_viewController", runtime.new_object(career.parts_succession));
    plan_trainee(3, 100201);
    const std::int32_t parent = move_slot_one();
    pump.run();
    EXPECT_THAT(career.hooks.get_step_ui_calls, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_EQ(observed_slot_one(), parent);
}

TEST_F(SelectionPumpTest, ARequestStaysPendingWhileTheViewHasNoCardSelectStep) {
    store_context();
    runtime.set_field<il2cpp::Object*>(view.view_controller, "_cardSelectStep", nullptr);
    plan_trainee(3, 100201);
    pump.run();
    EXPECT_THAT(career.hooks.get_step_ui_calls, ElementsAre(CARD_SELECT_STEP_VALUE));
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_TRUE(coordinator.trainee().pump_wanted());
}

TEST_F(SelectionPumpTest, DoesNothingWhilePumpsAreDisabledOrNoStepIsShown) {
    store_context();
    plan_trainee(3, 100201);
    move_slot_one();

    host::write_flag(flags.pumps_enabled, false);
    pump.run();
    host::write_flag(flags.pumps_enabled, true);
    screen.hidden();
    pump.run();

    EXPECT_THAT(career.hooks.get_step_ui_calls, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_EQ(observed().sequence, 0u);
}

// ---- the legacy select driver ---------------------------------------------------------------------

class LegacySelectTest : public PumpFixture {
protected:
    explicit LegacySelectTest(testkit::FakeCareerStartPieces pieces = {}) : PumpFixture(pieces) {}

    std::uint64_t now_ms = 1'700'000'000'000;
    il2cpp::Object* button = career.new_card_button(view.card_select_step);
    LegacySelectDriver legacy{trainee_resolver, trainee, parents, screen, flags, [this] { return now_ms; }};
};

TEST_F(LegacySelectTest, RunsTheTraineeStepOncePerWindowAndTheParentStepOnEveryCall) {
    legacy.enable();
    EXPECT_TRUE(host::read_flag(flags.legacy_select_driver_enabled));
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
        EXPECT_TRUE(legacy.pump_button(button)) << call.at_ms;
        EXPECT_EQ(report_states(), call.reports) << call.at_ms;
        EXPECT_EQ(observed_slot_one(), parent) << call.at_ms;
    }
    EXPECT_EQ(career.entered_card(view.entry), 100301);
}

TEST_F(LegacySelectTest, FindsTheStepAsTheButtonsParentWithTheTwoParameterLookup) {
    legacy.enable();
    legacy.pump_button(button);
    ASSERT_EQ(career.component_lookups.size(), 1u);
    EXPECT_EQ(career.component_lookups[0].component, button);
    EXPECT_EQ(career.component_lookups[0].type, runtime.type_object(runtime.type_of(career.hooks.card_select)));
    EXPECT_EQ(career.component_lookups[0].parameter_count, 2);
    EXPECT_FALSE(career.component_lookups[0].include_inactive);
}

TEST_F(LegacySelectTest, ANullButtonADisabledDriverOrAHiddenScreenRunNothing) {
    plan_trainee(1, 100201);
    move_slot_one();
    EXPECT_FALSE(legacy.pump_button(button));  // not enabled
    legacy.enable();
    EXPECT_FALSE(legacy.pump_button(nullptr));
    screen.hidden();
    EXPECT_FALSE(legacy.pump_button(button));

    EXPECT_THAT(career.component_lookups, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_EQ(observed().sequence, 0u);
}

class LegacySelectOneParameterTest : public LegacySelectTest {
protected:
    LegacySelectOneParameterTest() : LegacySelectTest({.component_lookup_with_flag = false}) {}
};

TEST_F(LegacySelectOneParameterTest, UsesTheOneParameterLookup) {
    legacy.enable();
    plan_trainee(1, 100301);
    EXPECT_TRUE(legacy.pump_button(button));
    ASSERT_EQ(career.component_lookups.size(), 1u);
    EXPECT_EQ(career.component_lookups[0].parameter_count, 1);
    EXPECT_THAT(report_states(), ElementsAre("selected"));
}

TEST_F(LegacySelectTest, AButtonOutsideTheCardSelectStepReachesOnlyTheParentStep) {
    legacy.enable();
    plan_trainee(1, 100301);
    const std::int32_t parent = move_slot_one();
    EXPECT_TRUE(legacy.pump_button(career.new_card_button(nullptr)));
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_EQ(observed_slot_one(), parent);
}

class LegacySelectWithoutResolverTest : public DriverFixture {
protected:
    host::ProcessFlags flags;
    CareerStartScreen view = career.new_screen({100101}, 100101);
    LegacySelectDriver legacy{trainee_resolver, trainee, parents,
                              screen,           flags,   [] { return std::uint64_t{1'000'000}; }};
};

TEST_F(LegacySelectWithoutResolverTest, APendingRequestEndsWithModuleNotReady) {
    screen.shown(view.succession_step);
    legacy.enable();
    plan_trainee(1, 100101);
    EXPECT_TRUE(legacy.pump_button(career.new_card_button(view.card_select_step)));
    EXPECT_THAT(report_states(), ElementsAre("error/module_not_ready"));
    EXPECT_THAT(career.component_lookups, IsEmpty());
}

}  // namespace
}  // namespace corvantile::selection
