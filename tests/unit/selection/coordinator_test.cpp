#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/pumps.h"
#include "host/host_api.h"
#include "selection/coordinator.h"
#include "support/json_record.h"
#include "testkit/fake_host.h"
#include "testkit/selection_plans.h"

namespace corvantile::selection {
namespace {

using Json = nlohmann::json;
using testkit::FakeHost;

// Expected payload texts, written out independently of the payload builders.
std::string trainee_report(std::uint64_t revision, std::int32_t base, std::int32_t card, std::string_view state,
                           std::string_view reason = {}) {
    // Reports are compared as text, so the keys stand in the sorted order nlohmann::json writes
    // them: reason falls between card_id and revision, and is left out altogether when empty.
    std::string text = "{\"base_chara_id\":" + std::to_string(base) + ",\"card_id\":" + std::to_string(card);
    if (!reason.empty()) text += ",\"reason\":\"" + std::string(reason) + "\"";
    return text + ",\"revision\":" + std::to_string(revision) + ",\"state\":\"" + std::string(state) +
           "\",\"target\":\"trainee\"}";
}

// A withdrawal names no card, so both ids are null whether it was cleared or refused; only
// revision, state and reason tell the two apart.
std::string trainee_clear_report(std::uint64_t revision, std::string_view state, std::string_view reason = {}) {
    std::string text = "{\"base_chara_id\":null,\"card_id\":null";
    if (!reason.empty()) text += ",\"reason\":\"" + std::string(reason) + "\"";
    return text + ",\"revision\":" + std::to_string(revision) + ",\"state\":\"" + std::string(state) +
           "\",\"target\":\"trainee\"}";
}

// Parents reports here hold slot a only: an owned parent, or nothing.
std::string parents_report(std::uint64_t revision, std::optional<std::int32_t> owned_a, std::string_view state,
                           std::string_view reason = {}) {
    // The id appears twice in a report, as the flat parent_a field and inside the parents object,
    // and both turn null together when owned_a is empty.
    const std::string id = owned_a ? std::to_string(*owned_a) : "null";
    const std::string a =
        owned_a ? "{\"owner_viewer_id\":null,\"source\":\"owned\",\"trained_chara_id\":" + id + "}" : "null";
    std::string text = "{\"parent_a_trained_chara_id\":" + id + ",\"parent_b_trained_chara_id\":null,\"parents\":{\"a\":" +
                       a + ",\"b\":null}";
    if (!reason.empty()) text += ",\"reason\":\"" + std::string(reason) + "\"";
    return text + ",\"revision\":" + std::to_string(revision) + ",\"state\":\"" + std::string(state) +
           "\",\"target\":\"parents\"}";
}

using testkit::parents_plan;
using testkit::trainee_plan;

class Coordinator : public testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        // The first callback is how the coordinator asks for a pump, which is only counted here
        // and runs no driver; the second answers whether the selection screen is shown.
        coordinator.link_game({[this] { ++pumps; }, [this] { return screen_shown; }});
    }

    // As the bridge does, which holds its session gate around this.
    void hand_over(const SelectionPlan& plan) { (void)coordinator.hand_over_plan(plan); }

    // Asked from another thread: a thread must not try a std::mutex it may hold itself.
    std::vector<std::future<void>> probes;

    // Goes the same way as a plan from outside: parse, read, then hand over. A failed ASSERT only
    // leaves this helper, so the calling test carries on without the plan having been handed over.
    void hand_over(std::string_view payload) {
        Result<Json> value = parse_json(payload);
        ASSERT_TRUE(value) << value.error();
        Result<SelectionPlan> plan = read_selection_plan(*value);
        ASSERT_TRUE(plan) << payload << ": " << plan.error();
        hand_over(*plan);
    }

    // The payloads of every "selection.status" report queued since the last call, trainee first.
    std::vector<std::string> status_payloads() {
        std::vector<std::string> payloads;
        for (const StatusReport& report : coordinator.trainee().take_reports()) payloads.push_back(write_json(report.payload));
        for (const StatusReport& report : coordinator.parents().take_reports()) payloads.push_back(write_json(report.payload));
        return payloads;
    }

    SelectionCoordinator coordinator;
    int pumps = 0;
    bool screen_shown = false;
};

// One action of a table case. Only Plan uses payload, and only the two driver kinds use state and
// reason; Reset needs none of them.
struct Step {
    enum Kind { Plan, TraineeDriver, ParentsDriver, Reset } kind;
    std::string payload;
    ReportState state = ReportState::Selected;
    std::string reason;
};

Step plan(std::string payload) { return {Step::Plan, std::move(payload)}; }
Step trainee_driver(ReportState state, std::string reason = {}) { return {Step::TraineeDriver, {}, state, std::move(reason)}; }
Step parents_driver(ReportState state, std::string reason = {}) { return {Step::ParentsDriver, {}, state, std::move(reason)}; }
Step reset() { return {Step::Reset}; }

TEST_F(Coordinator, DecidesEachRequestByRevision) {
    const std::string owned7 = R"({"a":{"trained_chara_id":7,"source":"owned"}})";
    const std::string owned8 = R"({"a_trained_chara_id":8})";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> reports;
        std::optional<TraineeTarget> trainee_pending;
        std::optional<std::uint64_t> parents_pending;  // revision
        int pumps;
    };
    const Case cases[] = {
        {"new target", {plan(trainee_plan(5, 100101))}, {}, TraineeTarget{5, 1001, 100101}, {}, 1},
        {"same plan before the driver reported",
         {plan(trainee_plan(5, 100101)), plan(trainee_plan(5, 100101))}, {}, TraineeTarget{5, 1001, 100101}, {}, 2},
        {"same plan after the final report",
         {plan(trainee_plan(5, 100101)), trainee_driver(ReportState::Selected), plan(trainee_plan(5, 100101))},
         {trainee_report(5, 1001, 100101, "selected"), trainee_report(5, 1001, 100101, "selected")}, {}, {}, 2},
        {"same plan after not_owned",
         {plan(trainee_plan(5, 100101)), trainee_driver(ReportState::NotOwned, "card_not_owned"),
          plan(trainee_plan(5, 100101))},
         {trainee_report(5, 1001, 100101, "not_owned", "card_not_owned"),
          trainee_report(5, 1001, 100101, "not_owned", "card_not_owned")}, {}, {}, 2},
        {"conflict", {plan(trainee_plan(5, 100101)), plan(trainee_plan(5, 100201))},
         {trainee_report(5, 1002, 100201, "error", "revision_conflict")}, TraineeTarget{5, 1001, 100101}, {}, 2},
        {"stale", {plan(trainee_plan(5, 100101)), plan(trainee_plan(4, 100101))},
         {trainee_report(4, 1001, 100101, "error", "stale_revision")}, TraineeTarget{5, 1001, 100101}, {}, 2},
        {"superseded", {plan(trainee_plan(5, 100101)), plan(trainee_plan(6, 100201))},
         {trainee_report(5, 1001, 100101, "error", "superseded_by_newer_revision")}, TraineeTarget{6, 1002, 100201},
         {}, 2},
        {"withdrawal supersedes", {plan(trainee_plan(5, 100101)), plan(R"({"revision":7,"trainee":null})")},
         {trainee_report(5, 1001, 100101, "error", "superseded_by_newer_revision"), trainee_clear_report(7, "cleared")},
         {}, {}, 1},
        {"withdrawal repeated", {plan(R"({"revision":7,"trainee":null})"), plan(R"({"revision":7,"trainee":null})")},
         {trainee_clear_report(7, "cleared"), trainee_clear_report(7, "cleared")}, {}, {}, 0},
        {"withdrawal conflicting with a target", {plan(trainee_plan(7, 100101)), plan(R"({"revision":7,"trainee":null})")},
         {trainee_clear_report(7, "error", "revision_conflict")}, TraineeTarget{7, 1001, 100101}, {}, 1},
        {"stale withdrawal", {plan(trainee_plan(7, 100101)), plan(R"({"revision":6,"trainee":null})")},
         {trainee_clear_report(6, "error", "stale_revision")}, TraineeTarget{7, 1001, 100101}, {}, 1},
        {"target conflicting with a withdrawal", {plan(R"({"revision":7,"trainee":null})"), plan(trainee_plan(7, 100101))},
         {trainee_clear_report(7, "cleared"), trainee_report(7, 1001, 100101, "error", "revision_conflict")}, {}, {}, 1},
        {"reset forgets the revisions", {plan(trainee_plan(5, 100101)), reset(), plan(trainee_plan(4, 100201))}, {},
         TraineeTarget{4, 1002, 100201}, {}, 2},
        {"reset drops queued reports", {plan(trainee_plan(5, 100101)), plan(trainee_plan(4, 100101)), reset()}, {}, {},
         {}, 2},
        {"parents new", {plan(parents_plan(4, owned7))}, {}, {}, 4, 1},
        {"parents selected, then repeated",
         {plan(parents_plan(4, owned7)), parents_driver(ReportState::Selected), plan(parents_plan(4, owned7))},
         {parents_report(4, 7, "selected"), parents_report(4, 7, "selected")}, {}, {}, 1},
        {"parents legacy form equals the object form", {plan(parents_plan(4, owned7)), plan(parents_plan(4, R"({"a_trained_chara_id":7})"))},
         {}, {}, 4, 1},
        {"parents conflict", {plan(parents_plan(4, owned7)), plan(parents_plan(4, owned8))},
         {parents_report(4, 8, "error", "revision_conflict")}, {}, 4, 1},
        {"parents stale", {plan(parents_plan(4, owned7)), plan(parents_plan(3, owned8))},
         {parents_report(3, 8, "error", "stale_revision")}, {}, 4, 1},
        {"parents superseded by a withdrawal", {plan(parents_plan(4, owned7)), plan(parents_plan(5, "{}"))},
         {parents_report(4, 7, "error", "superseded_by_newer_revision"), parents_report(5, std::nullopt, "cleared")}, {},
         {}, 2},
        {"parents withdrawn by null", {plan(parents_plan(5, "null"))}, {parents_report(5, std::nullopt, "cleared")}, {},
         {}, 1},
        {"revisions are per request", {plan(trainee_plan(9, 100101)), plan(parents_plan(2, owned7))}, {},
         TraineeTarget{9, 1001, 100101}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator.reset_selection();
        pumps = 0;
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Plan: hand_over(step.payload); break;
                case Step::TraineeDriver: {
                    auto held = coordinator.trainee().lock();
                    ASSERT_TRUE(held.pending());
                    held.report_pending_outcome(*held.pending(), step.state, step.reason);
                    break;
                }
                case Step::ParentsDriver: {
                    auto held = coordinator.parents().lock();
                    ASSERT_TRUE(held.pending());
                    held.report_pending_outcome(*held.pending(), step.state, step.reason);
                    break;
                }
                case Step::Reset: coordinator.reset_selection(); break;
            }
        }
        EXPECT_EQ(status_payloads(), c.reports);
        EXPECT_EQ(coordinator.trainee().lock().pending(), c.trainee_pending);
        EXPECT_EQ(coordinator.trainee().pump_wanted(), c.trainee_pending.has_value());
        const std::optional<ParentRequest> parents_pending = coordinator.parents().lock().pending();
        EXPECT_EQ(parents_pending ? std::optional(parents_pending->revision) : std::nullopt, c.parents_pending);
        EXPECT_EQ(pumps, c.pumps);
    }
}

TEST_F(Coordinator, RefusesEventRentalParentsAtOnce) {
    const std::string payload = parents_plan(4, R"({"b":{"trained_chara_id":7,"source":"event_rental","owner_viewer_id":3}})");
    const std::string not_owned =
        R"({"parent_a_trained_chara_id":null,"parent_b_trained_chara_id":7,"parents":{"a":null,"b":{"owner_viewer_id":3,"source":"event_rental","trained_chara_id":7}},"reason":"event_rental_parent_selection_disabled","revision":4,"state":"not_owned","target":"parents"})";
    EXPECT_EQ(coordinator.hand_over_plan(*read_selection_plan(Json::parse(payload))), PlanReports::with_next_poll)
        << "a plan with a filled slot is reported at the next poll";
    EXPECT_FALSE(coordinator.parents().lock().pending());
    EXPECT_EQ(pumps, 1);
    hand_over(payload);  // the same plan again repeats the final report
    EXPECT_EQ(status_payloads(), (std::vector<std::string>{not_owned, not_owned}));
}

// A driver may look at a request, work without the lock, and report after a newer plan has
// arrived. The outcome must then be discarded, or the old revision would get two final reports and
// the new one would be ended unseen.
TEST_F(Coordinator, DropsAnOutcomeForARequestSupersededWhileTheDriverWorked) {
    hand_over(trainee_plan(5, 100101));
    // The temporary guard is gone at the end of this statement, leaving a copy of the request and
    // no lock, so the next hand-over can replace it.
    const TraineeTarget seen = *coordinator.trainee().lock().pending();
    // Same card, new revision: the two requests differ in the revision alone, and that must be
    // enough to reject the late outcome.
    hand_over(trainee_plan(6, 100101));
    coordinator.trainee().lock().report_pending_outcome(seen, ReportState::Selected);
    EXPECT_EQ(status_payloads(),
              std::vector<std::string>{trainee_report(5, 1001, 100101, "error", "superseded_by_newer_revision")});
    EXPECT_EQ(coordinator.trainee().lock().pending(), (TraineeTarget{6, 1001, 100101}));

    hand_over(parents_plan(2, R"({"a_trained_chara_id":7})"));
    const ParentRequest parents_seen = *coordinator.parents().lock().pending();
    // This time nothing is pending when the late outcome comes in, because revision 3 withdrew the
    // parents.
    hand_over(parents_plan(3, "{}"));
    coordinator.parents().lock().report_pending_outcome(parents_seen, ReportState::Selected);
    const std::vector<std::string> reports = status_payloads();
    // Looks for the one forbidden report instead of comparing the list, which also holds the
    // trainee report from the first half of the test.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), parents_report(2, 7, "selected")), 0);
}

// report_outcome, called with the pending request, must end it just as report_pending_outcome
// does, and must leave an outcome that can be repeated.
TEST_F(Coordinator, ReportOutcomeEndsThePendingRequestLikeADriverFailure) {
    hand_over(trainee_plan(5, 100101));
    {
        auto held = coordinator.trainee().lock();
        held.report_outcome(*held.pending(), ReportState::Error, "module_not_ready");
        EXPECT_FALSE(held.pending());
    }
    EXPECT_FALSE(coordinator.trainee().pump_wanted());
    // The finished revision is not tried again; its stored failure is queued a second time, which
    // gives the two equal reports below.
    hand_over(trainee_plan(5, 100101));
    const std::string failed = trainee_report(5, 1001, 100101, "error", "module_not_ready");
    EXPECT_EQ(status_payloads(), (std::vector<std::string>{failed, failed}));
}

TEST_F(Coordinator, OutboxKeepsTheNewest128Reports) {
    // Revision 200 stays pending and yields no report itself, but makes each of the 130 lower
    // revisions stale. Plans with a target are not flushed on hand-over, so all 130 reports pile
    // up in the outbox.
    hand_over(trainee_plan(200, 100101));
    for (std::uint64_t revision = 1; revision <= 130; ++revision) hand_over(trainee_plan(revision, 100101));
    const std::vector<std::string> reports = status_payloads();
    ASSERT_EQ(reports.size(), STATUS_OUTBOX_CAPACITY);
    // 130 reports in 128 places push out the two oldest, revisions 1 and 2, so the list starts at
    // 3 and ends at 130.
    EXPECT_EQ(reports.front(), trainee_report(3, 1001, 100101, "error", "stale_revision"));
    EXPECT_EQ(reports.back(), trainee_report(130, 1001, 100101, "error", "stale_revision"));
}

TEST_F(Coordinator, TakesReportsWithTheirLogLinesOneOutboxAtATime) {
    hand_over(trainee_plan(5, 100101));
    hand_over(trainee_plan(4, 100101));
    hand_over(R"({"revision":7,"trainee":null})");
    hand_over(parents_plan(2, R"({"a_trained_chara_id":7})"));
    hand_over(parents_plan(1, R"({"a_trained_chara_id":7})"));

    const std::vector<StatusReport> trainee_reports = coordinator.trainee().take_reports();
    ASSERT_EQ(trainee_reports.size(), 3u);
    EXPECT_EQ(trainee_reports[0].log_line, "[corvantile] selection trainee: revision=4; state=error; reason=stale_revision");
    EXPECT_EQ(write_json(trainee_reports[0].payload), trainee_report(4, 1001, 100101, "error", "stale_revision"));
    EXPECT_EQ(trainee_reports[1].log_line,
              "[corvantile] selection trainee: revision=5; state=error; reason=superseded_by_newer_revision");
    EXPECT_EQ(trainee_reports[2].log_line, "[corvantile] selection trainee: revision=7; state=cleared");
    EXPECT_TRUE(coordinator.trainee().take_reports().empty());
    EXPECT_TRUE(FakeHost::instance().log_messages().empty()) << "the bridge logs each report as it sends it";

    // Taking the trainee's reports leaves the parents' queued.
    const std::vector<StatusReport> parents_reports = coordinator.parents().take_reports();
    ASSERT_EQ(parents_reports.size(), 1u);
    EXPECT_EQ(parents_reports[0].log_line, "[corvantile] selection parents: revision=1; state=error; reason=stale_revision");
    EXPECT_EQ(write_json(parents_reports[0].payload), parents_report(1, 7, "error", "stale_revision"));
}

TEST_F(Coordinator, APlanThatOnlyWithdrawsIsAnsweredByTheHandOver) {
    struct Case {
        const char* payload;
        PlanReports due;
    };
    const Case cases[] = {
        {R"({"revision":7,"trainee":null,"parents":{}})", PlanReports::ready_now},
        {R"({"revision":8,"trainee":null})", PlanReports::ready_now},
        {R"({"revision":9,"parents":null})", PlanReports::ready_now},
        {R"({"revision":10,"trainee":{"card_id":100101,"base_chara_id":1001}})", PlanReports::with_next_poll},
        {R"({"revision":11,"trainee":null,"parents":{"a_trained_chara_id":7}})", PlanReports::with_next_poll},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coordinator.hand_over_plan(*read_selection_plan(Json::parse(c.payload))), c.due) << c.payload;
    }
}

TEST_F(Coordinator, ObservesOnlyChanges) {
    EXPECT_EQ(coordinator.observed().snapshot().sequence, 0u) << "nothing observed yet";

    const std::int32_t cards[] = {100201, 0, 100101, -3, 100201};
    coordinator.observed().observe_trainee(100101, cards);
    const ObservedSnapshot first = coordinator.observed().snapshot();
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(write_json(observed_payload(first)),
              R"({"owned_trainee_card_ids":[100101,100201],"revision":1,"trainee":{"base_chara_id":1001,"card_id":100101}})");

    const std::int32_t same_cards[] = {100101, 100201};
    coordinator.observed().observe_trainee(100101, same_cards);  // no change: no new sequence
    coordinator.observed().observe_trainee(0, same_cards);       // ignored
    EXPECT_EQ(coordinator.observed().snapshot().sequence, 1u);

    const ObservedParents parents{ParentTarget{7, std::nullopt, ParentSource::Owned},
                                  ParentTarget{9, 42, ParentSource::Rental}};
    coordinator.observed().observe_parents(parents);
    coordinator.observed().observe_parents(parents);
    EXPECT_EQ(FakeHost::instance().log_messages(),
              std::vector<std::string>{"[corvantile] observed parents changed: a=7/owner=none/Owned; b=9/owner=42/Rental"});
    EXPECT_EQ(write_json(observed_payload(coordinator.observed().snapshot())),
              R"({"owned_trainee_card_ids":[100101,100201],"parents":{"a":{"owner_viewer_id":null,"source":"owned","trained_chara_id":7},"a_trained_chara_id":7,"b":{"owner_viewer_id":42,"source":"rental","trained_chara_id":9},"b_trained_chara_id":9},"revision":2,"trainee":{"base_chara_id":1001,"card_id":100101}})");
}

// The listener is called for news that can be sent: a queued report or a changed observation. A
// plan that merely becomes pending does not count.
TEST_F(Coordinator, TellsItsListenerOfEveryQueuedReportAndObservationChange) {
    int told = 0;
    coordinator.set_change_listener([&] { ++told; });
    hand_over(trainee_plan(5, 100101));
    EXPECT_EQ(told, 0) << "a pending request is no report yet";
    {
        auto held = coordinator.trainee().lock();
        held.report_pending_outcome(*held.pending(), ReportState::Selected);
    }
    // Read only after the guard above is gone, because the listener is told once the lock has been
    // released.
    EXPECT_EQ(told, 1);
    hand_over(trainee_plan(4, 100101));  // stale
    hand_over(parents_plan(6, R"({"a_trained_chara_id":7})"));
    EXPECT_EQ(told, 2);
    {
        auto held = coordinator.parents().lock();
        held.report_pending_outcome(*held.pending(), ReportState::NotOwned, "not_in_list");
    }
    EXPECT_EQ(told, 3);

    const std::int32_t cards[] = {100101};
    coordinator.observed().observe_trainee(100101, cards);
    coordinator.observed().observe_trainee(100101, cards);
    // The first parents observation counts even with both slots empty, since that differs from
    // never having observed any. With the first trainee observation, it takes the count from 3 to
    // 5.
    coordinator.observed().observe_parents(ObservedParents{});
    coordinator.observed().observe_parents(ObservedParents{});
    EXPECT_EQ(told, 5) << "unchanged observations are no news";
}

// The listener is the bridge's wake-up, a socket send: no coordinator mutex may be held while it runs,
// or a slow send would stall the game's main thread, which takes those mutexes in its drivers.
TEST_F(Coordinator, TellsItsListenerAfterEveryMutexIsReleased) {
    std::vector<std::string> held_while_told;
    std::string current_case;
    coordinator.set_change_listener([&] {
        // Another thread takes each mutex in turn; a std::mutex must not be tried by its holder.
        auto probe = std::async(std::launch::async, [this] {
            { auto trainee = coordinator.trainee().lock(); }
            { auto parents = coordinator.parents().lock(); }
            (void)coordinator.observed().snapshot();
        });
        // If the changing thread still holds one of the mutexes while it calls the listener, the
        // probe blocks on it and cannot finish before the listener returns. The timeout turns that
        // deadlock into a recorded case name.
        if (probe.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            held_while_told.push_back(current_case);
        }
        // Keeping the future is essential: the destructor of a std::async future waits for its
        // task, which would hang here if this thread held the mutex the probe needs.
        probes.push_back(std::move(probe));  // finishes once the holder lets go
    });
    const std::int32_t cards[] = {100101};
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The cases run in order on one coordinator, so the revisions climb from 1 to 5, and
    // TraineeReported finishes revision 3, which TraineeSuperseded left pending.
    const Case cases[] = {
        {"TraineeWithdrawn", [&] { hand_over(R"({"revision":1,"trainee":null})"); }},
        {"TraineeSuperseded",
         [&] {
             hand_over(trainee_plan(2, 100101));
             hand_over(trainee_plan(3, 100101));
         }},
        {"TraineeReported",
         [&] {
             // The guard ends with the lambda, so the listener has been told by the time the
             // change returns.
             auto held = coordinator.trainee().lock();
             held.report_pending_outcome(*held.pending(), ReportState::Selected);
         }},
        {"ParentsWithdrawn", [&] { hand_over(parents_plan(4, "{}")); }},
        {"ParentsReported",
         [&] {
             hand_over(parents_plan(5, R"({"a_trained_chara_id":7})"));
             auto held = coordinator.parents().lock();
             held.report_pending_outcome(*held.pending(), ReportState::NotOwned, "not_in_list");
         }},
        {"TraineeObserved", [&] { coordinator.observed().observe_trainee(100101, cards); }},
        {"ParentsObserved",
         [&] { coordinator.observed().observe_parents(
                 ObservedParents{ParentTarget{7, std::nullopt, ParentSource::Owned}, std::nullopt});
         }},
    };
    for (const Case& c : cases) {
        current_case = c.name;
        // Each call of the listener adds one probe, so growth of the list proves it was told; a
        // change may tell it more than once.
        const std::size_t told_before = probes.size();
        c.change();
        EXPECT_GT(probes.size(), told_before) << c.name << ": the listener was not told";
    }
    // Wait for all probes before the test ends: probes is declared ahead of coordinator and so
    // destroyed after it, and a probe still running would use a coordinator that is gone.
    for (auto& probe : probes) probe.wait();
    EXPECT_EQ(held_while_told, std::vector<std::string>{});
}

// The trainee hand-over between the bridge thread and the game's main thread, under load: the
// bridge hands over plan after plan while pumps start and finish on the main thread; whatever the
// interleaving, once both sides are quiet no request is left pending without a pump queued.
SelectionCoordinator* pumped_coordinator = nullptr;
// The pump body is passed as a plain function pointer and can capture nothing, so it reaches the
// queue and the coordinator through these two pointers. They must be set before the first pump is
// requested.
game::PumpQueue* handover_queue = nullptr;
void trainee_pump_body() {
    // Marking the pump as started comes before looking for work, so that a request arriving after
    // the look can have a new pump queued for it.
    handover_queue->started();
    if (!pumped_coordinator->trainee().pump_wanted()) return;
    auto held = pumped_coordinator->trainee().lock();
    // Checked again under the lock, because the request may have changed since the unlocked look
    // at pump_wanted.
    if (held.pending()) held.report_pending_outcome(*held.pending(), ReportState::Selected);
}

TEST_F(Coordinator, NoTraineeRequestIsLeftPendingWithoutAPump) {
    game::PumpQueue queue;
    handover_queue = &queue;
    pumped_coordinator = &coordinator;
    coordinator.link_game(
        {[&] { queue.request(true, true, host::host_binding(), &trainee_pump_body); }, [] { return true; }});
    constexpr std::uint64_t PLANS = 3000;
    std::atomic<bool> bridge_done{false};
    std::thread bridge([&] {
        for (std::uint64_t revision = 1; revision <= PLANS; ++revision) {
            (void)coordinator.hand_over_plan(*read_selection_plan(Json::parse(trainee_plan(revision, 100101))));
            if (revision % 64 == 0) (void)coordinator.trainee().take_reports();
        }
        bridge_done.store(true);
    });
    while (!bridge_done.load()) FakeHost::instance().run_main_thread_queue();
    bridge.join();
    while (FakeHost::instance().run_main_thread_queue() != 0) {
    }
    EXPECT_FALSE(coordinator.trainee().pump_wanted()) << "a request waits for a pump that was never queued";
    EXPECT_FALSE(queue.scheduled());
}

TEST_F(Coordinator, ResetKeepsTheObservationForTheNextSession) {
    const std::int32_t cards[] = {100101};
    coordinator.observed().observe_trainee(100101, cards);
    hand_over(trainee_plan(5, 100101));
    coordinator.reset_selection();
    // A new session has sent no observation yet, so it sends this one.
    EXPECT_EQ(coordinator.observed().snapshot().sequence, 1u);
    EXPECT_TRUE(coordinator.observed().snapshot().trainee);
    EXPECT_FALSE(coordinator.trainee().lock().pending());
}

TEST_F(Coordinator, TellsTheScreenStateOnceLinked) {
    EXPECT_FALSE(coordinator.succession_step_shown());
    screen_shown = true;
    EXPECT_TRUE(coordinator.succession_step_shown());
    SelectionCoordinator unlinked;
    EXPECT_FALSE(unlinked.succession_step_shown());
}

TEST_F(Coordinator, CapabilityRefusalListsTheRefusedPartsAndChangesNothing) {
    const Result<SelectionPlan> plan = read_selection_plan(*parse_json(
        R"({"revision":9,"trainee":{"card_id":100101,"base_chara_id":1001},"parents":{"a_trained_chara_id":7,"b":{"trained_chara_id":8,"source":"rental","owner_viewer_id":5}}})"));
    ASSERT_TRUE(plan);
    const Result<SelectionPlan> withdrawal = read_selection_plan(*parse_json(R"({"revision":10,"trainee":null})"));
    EXPECT_EQ(write_json(capability_refusal_payload(*plan, {true, false, true})),
              R"({"base_chara_id":1001,"card_id":100101,"parents":{"a":{"owner_viewer_id":null,"source":"owned","trained_chara_id":7},"a_trained_chara_id":7,"b":{"owner_viewer_id":5,"source":"rental","trained_chara_id":8},"b_trained_chara_id":8},"reason":"capability_unavailable","revision":9,"state":"incompatible","unavailable_capabilities":["selection.trainee.v1","selection.parents.rental.v1"]})");
    EXPECT_EQ(write_json(capability_refusal_payload(*withdrawal, {true, true, false})),
              R"({"base_chara_id":null,"card_id":null,"parents":null,"reason":"capability_unavailable","revision":10,"state":"incompatible","unavailable_capabilities":["selection.trainee.v1","selection.parents.v1"]})");
    EXPECT_TRUE(FakeHost::instance().log_messages().empty());
    EXPECT_TRUE(status_payloads().empty());
}

// Plans arrive on one thread while a driver on another holds the trainee lock across its work and
// observes inside it: every accepted revision ends with exactly one report, selected or superseded.
TEST_F(Coordinator, EveryAcceptedRevisionEndsWithOneReportUnderConcurrentDriving) {
    constexpr std::uint64_t revisions = 300;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        const std::int32_t cards[] = {100101, 100201};
        while (!done.load()) {
            if (!coordinator.trainee().pump_wanted()) {
                std::this_thread::yield();
                continue;
            }
            auto held = coordinator.trainee().lock();
            if (!held.pending()) continue;
            const TraineeTarget target = *held.pending();
            held.report_pending_outcome(target, ReportState::Selected);
            coordinator.observed().observe_trainee(target.card_id, cards);
        }
    });
    std::vector<std::string> reports;
    for (std::uint64_t revision = 1; revision <= revisions; ++revision) {
        hand_over(trainee_plan(revision, revision % 2 ? 100101 : 100201));
        if (revision % 50 == 0) {
            for (std::string& report : status_payloads()) reports.push_back(std::move(report));
        }
    }
    while (coordinator.trainee().pump_wanted()) std::this_thread::yield();
    done = true;
    driver.join();
    for (std::string& report : status_payloads()) reports.push_back(std::move(report));

    std::vector<int> finals(revisions + 1, 0);
    for (const std::string& text : reports) {
        const Json report = Json::parse(text);
        const std::string state = report["state"];
        EXPECT_TRUE(state == "selected" || report["reason"] == "superseded_by_newer_revision") << text;
        ++finals[report["revision"].get<std::size_t>()];
    }
    for (std::uint64_t revision = 1; revision <= revisions; ++revision) EXPECT_EQ(finals[revision], 1) << revision;
}

}  // namespace
}  // namespace corvantile::selection
