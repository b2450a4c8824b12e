// The pump body: how it reaches the card select step and the parent step.
#include "selection/selection_pump.h"

#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CareerStartScreen;

class SelectionPumpTest : public PumpFixture {
protected:
    void SetUp() override {
        PumpFixture::SetUp();
        host::write_flag(flags.pumps_enabled, true);
    }

    // Kept out of SetUp() so that a test can run the pump without a stored context. The record
    // pairs each method with its compiled code: the getter without parameters first, then
    // GetStepUI with one.
    void store_context() {
        const il2cpp::Method* getter = runtime.method(career.hooks.step_base, "get_ViewController", 0);
        const il2cpp::Method* step_ui = runtime.method(career.hooks.view_controller, "GetStepUI", 1);
        context.store({career.hooks.view_controller, il2cpp::compiled_code(getter), getter,
                       il2cpp::compiled_code(step_ui), step_ui});
    }

    CardSelectContextRecord context;
    SelectionPump pump{trainee, parents, guests, screen, context, flags};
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
    EXPECT_EQ(capture_calls.size(), 2u) << "the parent step's guest capture reads both rental lists";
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

    nlohmann::json payload = observed_payload(observed());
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
    // No report, not even an error: the request has to survive this run for the next screen to
    // take it.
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
    // Swaps in an object of an unrelated class. GetStepUI belongs to the view controller class, so
    // the pump must check the class before it makes the call.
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
    // The view controller is still reachable and is asked once, but has no step to give. That
    // counts as waiting, not as failure: nothing is reported and the request goes on wanting a
    // pump.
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
    EXPECT_THAT(capture_calls, IsEmpty());
}

}  // namespace
}  // namespace corvantile::selection
