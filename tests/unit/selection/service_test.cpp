#include "selection/service.h"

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
        EXPECT_THAT(status_reports(), IsEmpty());
        EXPECT_EQ(observed().sequence, 0u);
    }

    host::ProcessFlags flags;
    host::StatusRecord status;
    CompanionService service{trainee, parents, flags, status};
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
    host::write_flag(flags.trainee_resolver_ready, false);
    EXPECT_EQ(service.apply_exact_trainee_card(nullptr, 100101), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, 0), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_trainee_card(view.card_select_step, -100101), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
}

TEST_F(ServiceTest, WithoutTheTraineeResolverNothingIsLookedAtOrRecorded) {
    host::write_flag(flags.trainee_resolver_ready, false);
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

    EXPECT_EQ(service.apply_exact_trainee_card(view.succession_step, 100201), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(status.last_error(), "trainee service: unexpected_step_class");
    expect_coordinator_untouched();
}

// ---- the exact owned parents ---------------------------------------------------------------------

TEST_F(ServiceTest, ParentArgumentsAreCheckedBeforeAnythingElse) {
    host::write_flag(flags.parent_resolver_ready, false);
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 7, 7), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(nullptr, 7, 8), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 0, 8), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 7, -8), CORVANTILE_COMPANION_INVALID_ARGUMENTS);
    EXPECT_EQ(service.apply_exact_owned_parents(unreadable_step, 7, 8), CORVANTILE_COMPANION_RESOLVER_NOT_READY);
    EXPECT_EQ(status.last_error(), "");
}

TEST_F(ServiceTest, TwoOwnedParentsAreChosenAndVerified) {
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    il2cpp::Object* eight = game.add_trained_chara_data(8);
    EXPECT_EQ(service.apply_exact_owned_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.parent_in_slot(view.entry, 1), seven);
    EXPECT_EQ(career.parent_in_slot(view.entry, 2), eight);
    EXPECT_EQ(career.decisions.size(), 2u);

    EXPECT_EQ(service.apply_exact_owned_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_APPLIED);
    EXPECT_EQ(career.decisions.size(), 2u);  // already in place
    expect_coordinator_untouched();
}

TEST_F(ServiceTest, ARejectedPairLeavesTheReasonAsTheLastError) {
    game.add_trained_chara_data(7);
    EXPECT_EQ(service.apply_exact_owned_parents(view.succession_step, 7, 8), CORVANTILE_COMPANION_REJECTED);
    EXPECT_EQ(status.last_error(), "parent service: parent_b_not_owned");
    EXPECT_TRUE(FakeHost::instance().logged("[service] exact parents rejected: parent_b_not_owned"));
    expect_coordinator_untouched();
}

}  // namespace
}  // namespace corvantile::selection
