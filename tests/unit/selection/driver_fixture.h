#pragma once
// The selection drivers on the fake career-start screens, each record fresh: resolvers,
// coordinator, succession screen, rental owner index, snapshot store and the screen guest capture
// (its reading of a list recorded, with canned results).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/guest_capture.h"
#include "capture/succession_guests.h"
#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "il2cpp/trained_chara.h"
#include "selection/coordinator.h"
#include "selection/parent_driver.h"
#include "selection/plan.h"
#include "selection/selection_pump.h"
#include "selection/trainee_driver.h"
#include "store/snapshot_store.h"
#include "support/json_record.h"
#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/selection_plans.h"

namespace corvantile::selection {

// Members are public: the case tables arrange them from outside the fixture.
class DriverFixture : public ::testing::Test {
public:
    explicit DriverFixture(testkit::FakeCareerStartPieces pieces = {}, testkit::FakeWrapperStyle wrappers = {})
        : game(runtime, wrappers), career(game, pieces) {}

    void SetUp() override {
        testkit::FakeHost::instance().reset();
        ASSERT_TRUE(testkit::bind_runtime_tables());
    }

    void install_trainee_resolver() { ASSERT_THAT(trainee_resolver.install(), ::testing::HasSubstr(": ready (")); }
    void install_parent_resolver() { ASSERT_THAT(parent_resolver.install(), ::testing::HasSubstr(": ready (")); }

    // Hands a "selection.plan" payload to the coordinator, as the bridge does.
    void hand_over(std::string_view payload) {
        Result<nlohmann::json> value = parse_json(payload);
        ASSERT_TRUE(value) << value.error();
        Result<SelectionPlan> plan = read_selection_plan(*value);
        ASSERT_TRUE(plan) << payload << ": " << plan.error();
        (void)coordinator.hand_over_plan(*plan);
    }
    void plan_trainee(std::uint64_t revision, std::int32_t card_id) {
        hand_over(testkit::trainee_plan(revision, card_id));
    }
    void plan_parents(std::uint64_t revision, std::string_view parents) {
        hand_over(testkit::parents_plan(revision, parents));
    }

    // The parent step as a pump runs it: the screen guest capture, then the parents driver.
    void run_parent_step() { selection::run_parent_step(parents, guests); }

    // The payloads of the "selection.status" reports queued since the last call, trainee first.
    std::vector<nlohmann::json> status_reports() {
        std::vector<nlohmann::json> payloads;
        for (StatusReport& report : coordinator.trainee().take_reports()) payloads.push_back(std::move(report.payload));
        for (StatusReport& report : coordinator.parents().take_reports()) payloads.push_back(std::move(report.payload));
        return payloads;
    }
    // "<state>" or "<state>/<reason>" of each report since the last call.
    std::vector<std::string> report_states() {
        std::vector<std::string> states;
        for (const nlohmann::json& report : status_reports()) {
            std::string state = report["state"].get<std::string>();
            if (report.contains("reason")) state += "/" + report["reason"].get<std::string>();
            states.push_back(state);
        }
        return states;
    }
    ObservedSnapshot observed() { return coordinator.observed().snapshot(); }

    // From here on every change listener call probes, from another thread, whether a coordinator
    // mutex is still held; `listener_calls` counts the calls, `told_under_lock` those that found one.
    void probe_listener() {
        coordinator.set_change_listener([this] {
            ++listener_calls;
            auto probe = std::async(std::launch::async, [this] {
                { auto trainee_lock = coordinator.trainee().lock(); }
                { auto parents_lock = coordinator.parents().lock(); }
                (void)coordinator.observed().snapshot();
            });
            if (probe.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) ++told_under_lock;
            probes.push_back(std::move(probe));
        });
    }
    int listener_calls = 0;
    int told_under_lock = 0;
    std::vector<std::future<void>> probes;

    static std::optional<ParentTarget> owned(std::int32_t id) {
        return ParentTarget{id, std::nullopt, ParentSource::Owned};
    }
    static std::optional<ParentTarget> rental(std::int32_t id, std::int64_t owner) {
        return ParentTarget{id, owner, ParentSource::Rental};
    }
    static std::optional<ParentTarget> event_rental(std::int32_t id, std::optional<std::int64_t> owner) {
        return ParentTarget{id, owner, ParentSource::EventRental};
    }

    struct CaptureCall {
        il2cpp::Object* entry;
        std::size_t parent_array_offset;
        std::size_t user_array_offset;
        std::string source;
    };

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeCareerStart career;

    TraineeResolver trainee_resolver;
    il2cpp::TrainedCharaGetMethod lookup_method;
    ParentResolver parent_resolver{lookup_method};
    SelectionCoordinator coordinator;
    game::SuccessionScreen screen;
    capture::RentalOwnerIndex rental_owners;
    store::SnapshotStore store;

    // The screen guest capture's reading of a list: every call, and what it answers for each
    // source word.
    std::vector<CaptureCall> capture_calls;
    std::optional<capture::ScreenGuests> rental_capture;
    std::optional<capture::ScreenGuests> event_capture;

    TraineeDriver trainee{trainee_resolver, coordinator.trainee(), coordinator.observed(), screen};
    il2cpp::ObscuredDecoders decoders;
    ParentDriver parents{parent_resolver, coordinator.parents(), coordinator.observed(), screen, rental_owners,
                         decoders};
    capture::SuccessionGuestCapture guests{
        screen,
        [this](il2cpp::Object* entry, std::size_t parent_offset, std::size_t user_offset, std::string_view source) {
            capture_calls.push_back({entry, parent_offset, user_offset, std::string(source)});
            return source == capture::RENTAL_SOURCE ? rental_capture : event_capture;
        },
        store};
};

// Both resolvers installed and a screen shown, for the two pumps: the pump body and the card select
// driver.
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
    testkit::CareerStartScreen view = career.new_screen({100101, 100201, 100301}, 100101);
    std::int32_t next_parent_id = 7;
};

}  // namespace corvantile::selection
