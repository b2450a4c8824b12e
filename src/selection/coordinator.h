#pragma once
// The selection coordinator: the meeting point of the bridge thread, which hands over plans and
// sends reports, and the game's main thread, whose drivers carry the requests out.
//
// Three records, each with its own mutex:
//   TraineeSelectionState  SelectionState<TraineeRules>: the newest trainee instruction, the trainee
//                          request still to carry out, the final report for the instruction, and the
//                          trainee report outbox
//   ParentSelectionState   SelectionState<ParentRules>: the same for the parents
//   ObservedSelection      what the drivers last saw in the game, stamped with a sequence
//
// A plan reaches the coordinator only through selection::read_selection_plan, whose checks are the
// only ones it passes; the coordinator decides each instruction by its revision and then by its
// target's admission rule.
//
// Lock order: the bridge's SessionGate before either state mutex; the observed mutex is innermost
// (the drivers observe after releasing their state mutex, so that the change listener runs with no
// coordinator mutex held); the trainee and parents mutexes are never held together.
//
// Drivers (game main thread)
//   Trainee driver:
//       if (!coordinator.trainee().pump_wanted()) return;      // lock-free hint
//       std::optional<TraineeTarget> target = coordinator.trainee().lock().pending();
//       if (!target) return;
//       ... select the card, with no coordinator mutex held ...
//       coordinator.trainee().lock().report_pending_outcome(*target, ReportState::Selected);
//       // the listener is told of the report once that lock is released
//       coordinator.observed().observe_trainee(card_id, card_ids);  // with no state mutex held
//   Parent driver: the same with coordinator.parents().
//
// Bridge thread (it writes every protocol message; the coordinator hands it data only)
//   hand_over_plan            (SessionGate held) applies a plan; says whether its reports are due now
//   trainee().take_reports()  the queued "selection.status" reports with their log lines; the bridge
//   parents().take_reports()  takes the trainee's first and the parents' only once those are sent
//   observed().snapshot()     what "selection.observed" carries, with its sequence
//   succession_step_shown     what "selection.screen" carries
//   reset_selection           (SessionGate held) the selection part of the disconnect reset

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "selection/plan.h"
#include "selection/reports.h"

namespace corvantile::selection {

inline constexpr std::size_t STATUS_OUTBOX_CAPACITY = 128;

// A "selection.status" payload taken from an outbox, and the line the bridge logs as it sends it:
// "[corvantile] selection trainee: revision=5; state=error; reason=stale_revision".
struct StatusReport {
    std::string log_line;
    nlohmann::json payload;
};

// Told whenever a report is queued or the observation changes, so that the bridge can send at once
// instead of at its next poll. It runs on the reporting thread after the coordinator mutex that
// guarded the change is released: it is a socket send, and the game's main thread, which reports
// from its drivers, must never wait on one while the bridge waits for that mutex.
using ChangeListener = std::function<void()>;

// A FIFO of report payloads that drops its oldest entry to make room.
class StatusOutbox {
public:
    void push(nlohmann::json payload);
    std::vector<nlohmann::json> take_all();
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }

    // Told after the mutex guarding the outbox is released, when something was pushed under it;
    // the listener must outlive the outbox.
    void set_listener(const ChangeListener* listener) { listener_ = listener; }

    // With the guarding mutex held: whether anything was pushed since the last call.
    bool take_pushed() { return std::exchange(pushed_, false); }
    // Without the mutex: tells the listener. Runs in a lock's release, so nothing may escape it; a
    // wake-up lost to an exception is made good by the bridge's next poll.
    void signal() const noexcept {
        try {
            if (listener_ && *listener_) (*listener_)();
        } catch (...) {
        }
    }

private:
    std::deque<nlohmann::json> entries_;
    bool pushed_ = false;
    const ChangeListener* listener_ = nullptr;
};

// Holds the mutex that guards an outbox; on release it tells the outbox's listener, after the
// mutex is free, when a report was queued meanwhile.
class SignallingLock {
public:
    SignallingLock(std::mutex& mutex, StatusOutbox& outbox) : lock_(mutex), outbox_(&outbox) {}
    SignallingLock(const SignallingLock&) = delete;
    SignallingLock& operator=(const SignallingLock&) = delete;
    ~SignallingLock() {
        const bool pushed = outbox_->take_pushed();
        lock_.unlock();
        if (pushed) outbox_->signal();
    }

private:
    std::unique_lock<std::mutex> lock_;
    StatusOutbox* outbox_;
};

// What a target's admission rule makes of an instruction the revision decision accepted: a request
// its driver must carry out, or a final report given at once.
struct ImmediateReport {
    ReportState state;
    std::string_view reason;
};
template <class Request>
using Admission = std::variant<Request, ImmediateReport>;

// The trainee: an instruction is a target or a withdrawal, and only a target leaves a request.
struct TraineeRules {
    using Request = TraineeTarget;
    using Subject = TraineeSubject;
    static constexpr std::string_view LOG_NAME = "trainee";
    static std::uint64_t revision_of(const Subject& subject);
    static nlohmann::json status_payload(const Subject& subject, ReportState state, std::string_view reason);
    static Admission<Request> admit(const Subject& subject);
};

// The parents: an instruction is a request; both slots empty withdraws, and an event-rental parent is
// refused at once (those are listed, but not selected through the bridge).
struct ParentRules {
    using Request = ParentRequest;
    using Subject = ParentRequest;
    static constexpr std::string_view LOG_NAME = "parents";
    static std::uint64_t revision_of(const Subject& subject) { return subject.revision; }
    static nlohmann::json status_payload(const Subject& subject, ReportState state, std::string_view reason);
    static Admission<Request> admit(const Subject& subject);
};

class SelectionCoordinator;

// The instructions of one target (TraineeRules or ParentRules) and their reports: the current
// instruction, the request its driver must still carry out, the final report for the instruction,
// and the report outbox. The revision decision, the reports and the reset are the same for both
// targets; each adds only its admission rule.
template <class Target>
class SelectionState {
public:
    using Request = typename Target::Request;
    using Subject = typename Target::Subject;

    // The mutex, held for one driver step.
    class Locked {
    public:
        // The request the driver must still carry out.
        const std::optional<Request>& pending() const { return state_->pending_; }

        // Queues the report on `request`, keeps it as the final report when `request` is the
        // current instruction, and ends `request` when it is the pending one.
        void report_outcome(const Request& request, ReportState state, std::string_view reason = {}) {
            state_->report(request, state, reason);
        }
        // report_outcome only while `request` is still the pending one; an outcome for a request
        // that was superseded or withdrawn meanwhile is dropped.
        void report_pending_outcome(const Request& request, ReportState state, std::string_view reason = {}) {
            if (state_->pending_ == request) state_->report(request, state, reason);
        }

    private:
        friend class SelectionState;
        explicit Locked(SelectionState& state) : state_(&state), lock_(state.mutex_, state.outbox_) {}

        SelectionState* state_;
        SignallingLock lock_;
    };

    [[nodiscard]] Locked lock() { return Locked(*this); }

    // "A request is pending" as of the last change, read without the mutex as a quick check; decide
    // again under lock(). Sequentially consistent, as is its store: a pump reads it right after
    // clearing its queued flag, while the bridge stores it and then reads that flag (the hand-over
    // argument is at game::PumpQueue). Every operation that changes the pending request keeps it
    // so, and drivers never write it.
    bool pump_wanted() const { return pump_wanted_.load(std::memory_order_seq_cst); }

    // Takes every queued report, oldest first (it takes the mutex itself).
    std::vector<StatusReport> take_reports();

private:
    friend class SelectionCoordinator;

    // The final report for the current instruction.
    struct Outcome {
        Subject subject;
        nlohmann::json payload;
    };

    // The operations below expect the mutex to be held.

    // Decides `subject` by its revision, then by the target's admission rule; returns whether it
    // became the current instruction.
    bool instruct(const Subject& subject);
    bool accept_newer(const Subject& subject);
    void reset();
    // Takes a copy: the caller's `subject` may be the pending request that this clears.
    void report(Subject subject, ReportState state, std::string_view reason);
    // Queues a report that is no final report of the current instruction.
    void queue(const Subject& subject, ReportState state, std::string_view reason);
    void set_pending(std::optional<Request> pending);

    std::mutex mutex_;
    std::optional<Request> pending_;
    std::optional<Subject> current_;  // nullopt: no instruction yet
    std::optional<Outcome> last_outcome_;
    StatusOutbox outbox_;
    std::atomic<bool> pump_wanted_{false};
};

using TraineeSelectionState = SelectionState<TraineeRules>;
using ParentSelectionState = SelectionState<ParentRules>;

class ObservedSelection {
public:
    // Records the entered card and the cards the player can choose from; a card below 1 is ignored.
    void observe_trainee(std::int32_t card_id, std::span<const std::int32_t> owned_card_ids);
    // Records the two parents the succession screen holds; a change is logged.
    void observe_parents(const ObservedParents& parents);
    ObservedSnapshot snapshot() const;

    // Told after every change of the observation, once the observed mutex is released; the
    // listener must outlive this record.
    void set_listener(const ChangeListener* listener) { listener_ = listener; }

private:
    void stamp();  // with the mutex held
    void signal() const;  // without it

    mutable std::mutex mutex_;
    ObservedSnapshot observed_;
    std::atomic<std::uint64_t> sequence_counter_{1};
    const ChangeListener* listener_ = nullptr;
};

// When the reports of a handed-over plan are due. A plan that only withdraws is answered in full by
// the hand-over, and the bridge sends that answer at once; a plan with a target is answered by its
// driver, and what the hand-over queued (a refused revision, a superseded request) goes out with
// the next poll.
enum class PlanReports { with_next_poll, ready_now };

// What the coordinator needs from the game layer, handed in at start-up.
struct GameLinks {
    std::function<void()> request_pump;           // asks for one pump on the game's main thread
    std::function<bool()> succession_step_shown;  // whether a succession step is shown now
};

class SelectionCoordinator {
public:
    SelectionCoordinator();
    SelectionCoordinator(const SelectionCoordinator&) = delete;
    SelectionCoordinator& operator=(const SelectionCoordinator&) = delete;

    // Start-up links the game once, before the bridge thread starts. Until then no pump is
    // requested and no succession step counts as shown.
    void link_game(GameLinks links) { links_ = std::move(links); }

    // Set once, before the bridge thread starts and the drivers run.
    void set_change_listener(ChangeListener listener) { change_listener_ = std::move(listener); }

    TraineeSelectionState& trainee() { return trainee_; }
    ParentSelectionState& parents() { return parents_; }
    ObservedSelection& observed() { return observed_; }

    // Applies the trainee part and the parents part of a plan from read_selection_plan under its
    // revision; the caller holds the bridge's SessionGate.
    [[nodiscard]] PlanReports hand_over_plan(const SelectionPlan& plan);

    // Whether a succession step is shown now: the state "selection.screen" reports.
    bool succession_step_shown() const;

    // Forgets every instruction, pending request and queued report (the SessionGate is held); the
    // observation is kept for the next session.
    void reset_selection();

private:
    void request_pump() const;

    GameLinks links_;
    ChangeListener change_listener_;
    TraineeSelectionState trainee_;
    ParentSelectionState parents_;
    ObservedSelection observed_;
};

// The process-wide coordinator.
SelectionCoordinator& selection_coordinator();

}  // namespace corvantile::selection
