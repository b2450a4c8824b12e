#include "selection/service.h"

#include <atomic>
#include <functional>
#include <stdexcept>

#include "host/hooks.h"
#include "il2cpp/lookups.h"
#include "selection/selection_pump.h"

#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::IsEmpty;
using testkit::CareerStartScreen;
using testkit::FakeHost;

class ServiceTest : public DriverFixture {
public:
    void SetUp() override {
        DriverFixture::SetUp();
        install_trainee_resolver();
        install_parent_resolver();
        host::write_flag(flags.trainee_resolver_ready, true);
        host::write_flag(flags.parent_resolver_ready, true);
        const il2cpp::Method* getter = runtime.method(career.hooks.step_base, "get_ViewController", 0);
        const il2cpp::Method* step_ui = runtime.method(career.hooks.view_controller, "GetStepUI", 1);
        context.store({career.hooks.view_controller, il2cpp::compiled_code(getter), getter,
                       il2cpp::compiled_code(step_ui), step_ui});
        main_thread.note_current();
        screen.shown(view.succession_step);
    }

    bool service_logged_anything() const {
        for (const std::string& line : FakeHost::instance().log_messages()) {
            if (line.starts_with("[service] ")) return true;
        }
        return false;
    }
    // The coordinator's requests, reports and observations stay as they were.
    void expect_coordinator_untouched() {
        // Sequence 0 is the value before anything has been observed, so this fails if an apply
        // publishes even one observation.
        EXPECT_THAT(status_reports(), IsEmpty());
        EXPECT_EQ(observed().sequence, 0u);
    }

    host::ProcessFlags flags;
    host::StatusRecord status;
    host::MainThread main_thread;
    CardSelectContextRecord context;
    SelectionPump pump{trainee, parents, guests, screen, context, flags};
    CompanionService service{trainee, parents, flags, status, main_thread, screen,
                             [this] { return pump.shown_card_select_step(); }};
    // Card 100101 starts out entered and 100201 is the other member, so asking for 100201 needs a
    // game call and asking for 100101 does not.
    CareerStartScreen view = career.new_screen({100101, 100201}, 100101);
    // Never dereferenced: the argument checks come first.
    il2cpp::Object* unreadable_step = reinterpret_cast<il2cpp::Object*>(std::uintptr_t{0x10});
};

TEST_F(ServiceTest, TheInterfaceVersionIsTwo) {
    EXPECT_EQ(corvantile_companion_service_abi_version(), 2u);
    EXPECT_EQ(SERVICE_ABI_VERSION, 2u);
}

// ---- the exact trainee card ------------------------------------------------------------------------

TEST_F(ServiceTest, TraineeArgumentsAreCheckedBeforeReadiness) {
    // With the flag down, valid arguments would give the not-ready code, so the invalid code below
    // shows which check runs first.
    host::write_flag(flags.trainee_resolver_ready, false);
    EXPECT_EQ(service.apply_exact_trainee_card(nullptr, 100101), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, 0), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, -100101), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
}

TEST_F(ServiceTest, WithoutTheTraineeResolverNothingIsLookedAtOrRecorded) {
    host::write_flag(flags.trainee_resolver_ready, false);
    // The arguments are valid here, so the lowered flag alone must stop the call before it reads
    // the step.
    EXPECT_EQ(service.apply_exact_trainee_card(unreadable_step, 100201), CORVANTILE_COMPANION_RESOLVER_NOT_READY);
    EXPECT_EQ(status.last_error(), "");
    EXPECT_FALSE(service_logged_anything());
}

TEST_F(ServiceTest, AnEnteredCardIsAppliedWithoutCallingTheGame) {
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, 100101), CORVANTILE_COMPANION_APPLIED);
    EXPECT_THAT(career.entry_updates, IsEmpty());
    expect_coordinator_untouched();
}

TEST_F(ServiceTest, AnotherCardIsEnteredAndVerifiedEvenOutsideTheMemberList) {
    // Card 100901 is not among the members 100101 and 100201. The coordinator's pump would end
    // such a request as not owned, but this path skips the membership check.
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, 100901), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.entered_card(view.entry), 100901);
    EXPECT_EQ(career.member_loads.size(), 1u);
    expect_coordinator_untouched();
}

TEST_F(ServiceTest, ARejectedTraineeCardIsLoggedAndRecorded) {
    career.ignore_entry_updates = true;
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, 100201), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(status.last_error(), "trainee service: selection_not_applied");
    EXPECT_TRUE(FakeHost::instance().logged("[service] exact trainee rejected: selection_not_applied"));

    // Any object but the shown screen's card select step is refused before it is read.
    EXPECT_EQ(service.apply_exact_trainee_card(view.succession_step, 100201), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(status.last_error(), "trainee service: step_not_shown");
    expect_coordinator_untouched();
}

// ---- the exact owned parents ---------------------------------------------------------------------

TEST_F(ServiceTest, ParentArgumentsAreCheckedBeforeAnythingElse) {
    host::write_flag(flags.parent_resolver_ready, false);
    // Two equal ids count as invalid arguments, since one character cannot fill both slots.
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 7, 7), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(nullptr, 7, 8), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 0, 8), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 7, -8), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    // The same step with two different positive ids passes the argument checks and stops at the
    // flag. None of these early returns touches the last error.
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 7, 8), CORVANTILE_COMPANION_RESOLVER_NOT_READY);
    EXPECT_EQ(status.last_error(), "");
}

TEST_F(ServiceTest, TwoOwnedParentsAreChosenAndVerified) {
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    il2cpp::Object* eight = game.add_trained_chara_data(8);
    EXPECT_EQ(service.apply_exact_owned_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.parent_in_slot(view.entry, 1), seven);
    EXPECT_EQ(career.parent_in_slot(view.entry, 2), eight);
    // One decision is made for each slot. Repeating the same pair finds both slots right and makes
    // no more, so the count stays at 2.
    EXPECT_EQ(career.decisions.size(), 2u);

    EXPECT_EQ(service.apply_exact_owned_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.decisions.size(), 2u);  // already in place
    expect_coordinator_untouched();
}

TEST_F(ServiceTest, ARejectedPairLeavesTheReasonAsTheLastError) {
    // Only 7 is owned, so the pair fails on its second id, which the reason calls parent_b.
    game.add_trained_chara_data(7);
    EXPECT_EQ(service.apply_exact_owned_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(status.last_error(), "parent service: parent_b_not_owned");
    EXPECT_TRUE(FakeHost::instance().logged("[service] exact parents rejected: parent_b_not_owned"));
    expect_coordinator_untouched();
}

// ---- exceptions inside an apply ---------------------------------------------------------------------

// Game code that throws where the drivers call it, through a hook on its compiled code.
void throw_runtime_error() { throw std::runtime_error("fake game failure"); }
// An int does not derive from std::exception, so it carries no message and has to be reported as
// "unknown".
void throw_other() { throw 17; }
// The hooks are plain functions and cannot capture a case, so they find the failure to raise here.
// It must be set before an apply reaches a hook, because calling through null would crash.
std::atomic<void (*)()> game_failure{nullptr};
void failing_update_entry(il2cpp::Object*, il2cpp::Object*, std::int32_t, const il2cpp::Method*) { game_failure.load()(); }
void failing_decide(il2cpp::Object*, bool, il2cpp::Object*, bool, const il2cpp::Method*) { game_failure.load()(); }

TEST_F(ServiceTest, AnExceptionInsideAnApplyIsLoggedAndRecordedAsItsRejection) {
    // Both parents must be owned, or the parent cases would be rejected before the hooked decide
    // call is reached.
    game.add_trained_chara_data(7);
    game.add_trained_chara_data(8);
    ASSERT_TRUE(host::install_hook(trainee_resolver.layout().update_entry.code,
                                   reinterpret_cast<void*>(&failing_update_entry)));
    ASSERT_TRUE(
        host::install_hook(parent_resolver.layout().decide.code, reinterpret_cast<void*>(&failing_decide)));
    struct Case {
        const char* name;
        void (*failure)();
        std::function<std::int32_t()> apply;
        std::string last_error;
        std::string logged;
    };
    // The trainee cases ask for 100201 because the entered 100101 would need no game call and the
    // hook would not run. The hook only throws, so 100101 is still entered when the second case
    // starts.
    const Case cases[] = {
        {"TraineeStdException", &throw_runtime_error,
         [&] { return service.apply_exact_trainee_card(view.card_select_step, 100201); },
         "trainee service: exception: fake game failure", "[service] exact trainee rejected: exception: fake game failure"},
        {"TraineeOtherException", &throw_other,
         [&] { return service.apply_exact_trainee_card(view.card_select_step, 100201); },
         "trainee service: exception: unknown", "[service] exact trainee rejected: exception: unknown"},
        {"ParentsStdException", &throw_runtime_error,
         [&] { return service.apply_exact_owned_parents(view.succession_step, 7, 8); },
         "parent service: exception: fake game failure", "[service] exact parents rejected: exception: fake game failure"},
        {"ParentsOtherException", &throw_other,
         [&] { return service.apply_exact_owned_parents(view.succession_step, 7, 8); },
         "parent service: exception: unknown", "[service] exact parents rejected: exception: unknown"},
    };
    for (const Case& c : cases) {
        // The log and the last error are both cleared, so a case cannot pass on what the case
        // before it left behind.
        FakeHost::instance().clear_logs();
        status.set_last_error("");
        game_failure.store(c.failure);
        std::int32_t result = 0;
        EXPECT_NO_THROW(result = c.apply()) << c.name;
        EXPECT_EQ(result, CORVANTILE_COMPANION_REJECTED) << c.name;
        EXPECT_EQ(status.last_error(), c.last_error) << c.name;
        std::vector<std::string> service_lines;
        for (const std::string& line : FakeHost::instance().log_messages()) {
            if (line.starts_with("[service] ")) service_lines.push_back(line);
        }
        // Comparing the whole list also catches a rejection that is logged twice.
        EXPECT_EQ(service_lines, std::vector<std::string>{c.logged}) << c.name;
    }
    expect_coordinator_untouched();
}

}  // namespace
}  // namespace corvantile::selection
