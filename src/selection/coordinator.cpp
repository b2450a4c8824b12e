#include "selection/coordinator.h"

#include <algorithm>
#include <string>

#include "host/host_api.h"

namespace corvantile::selection {
namespace {

using Json = nlohmann::json;

constexpr std::string_view OBSERVED_PARENTS_CHANGED = "[corvantile] observed parents changed: ";
constexpr std::string_view SELECTION_REPORT_LOG = "[corvantile] selection ";

bool is_event_rental(const std::optional<ParentTarget>& slot) {
    return slot && slot->source == ParentSource::EventRental;
}

// "[corvantile] selection trainee: revision=5; state=error; reason=stale_revision"
std::string report_log_line(std::string_view word, const Json& payload) {
    // Presence and type are checked before each read, so an odd payload still gives a line instead
    // of an exception. One without these fields logs as "revision=0; state=unknown".
    std::uint64_t revision = 0;
    if (const auto found = payload.find("revision"); found != payload.end() && found->is_number_unsigned()) {
        revision = found->get<std::uint64_t>();
    }
    std::string state = "unknown";
    if (const auto found = payload.find("state"); found != payload.end() && found->is_string()) {
        state = found->get<std::string>();
    }
    std::string line = std::string(SELECTION_REPORT_LOG) + std::string(word) + ": revision=" +
                       std::to_string(revision) + "; state=" + state;
    if (const auto found = payload.find("reason"); found != payload.end() && found->is_string()) {
        line += "; reason=" + found->get<std::string>();
    }
    return line;
}

}  // namespace

// ---- StatusOutbox ------------------------------------------------------------------------------

void StatusOutbox::push(nlohmann::json payload) {
    while (entries_.size() >= STATUS_OUTBOX_CAPACITY) entries_.pop_front();
    // The loop above has dropped the oldest entries to make room, so a full outbox loses old
    // reports and not this one.
    entries_.push_back(std::move(payload));
    pushed_ = true;
}

std::vector<nlohmann::json> StatusOutbox::take_all() {
    std::vector<nlohmann::json> taken(std::make_move_iterator(entries_.begin()),
                                      std::make_move_iterator(entries_.end()));
    // Moving the elements out does not shorten the container; without the clear, the next call
    // would return the emptied values as reports.
    entries_.clear();
    return taken;
}

// ---- the targets' rules -----------------------------------------------------------------------

std::uint64_t TraineeRules::revision_of(const Subject& subject) {
    return std::visit([](const auto& instruction) { return instruction.revision; }, subject);
}

nlohmann::json TraineeRules::status_payload(const Subject& subject, ReportState state, std::string_view reason) {
    return trainee_status_payload(subject, state, reason);
}

Admission<TraineeTarget> TraineeRules::admit(const Subject& subject) {
    if (const auto* target = std::get_if<TraineeTarget>(&subject)) return *target;
    return ImmediateReport{ReportState::Cleared, {}};
}

nlohmann::json ParentRules::status_payload(const Subject& subject, ReportState state, std::string_view reason) {
    return parents_status_payload(subject, state, reason);
}

Admission<ParentRequest> ParentRules::admit(const Subject& subject) {
    const ParentSelection& wanted = subject.selection;
    if (!wanted.has_filled_slot()) return ImmediateReport{ReportState::Cleared, {}};
    if (is_event_rental(wanted.parent_a) || is_event_rental(wanted.parent_b)) {
        return ImmediateReport{ReportState::NotOwned, REASON_EVENT_RENTAL_DISABLED};
    }
    return subject;
}

// ---- SelectionState ----------------------------------------------------------------------------

template <class Target>
void SelectionState<Target>::set_pending(std::optional<Request> pending) {
    pending_ = std::move(pending);
    pump_wanted_.store(pending_.has_value(), std::memory_order_seq_cst);
}

template <class Target>
void SelectionState<Target>::queue(const Subject& subject, ReportState state, std::string_view reason) {
    outbox_.push(Target::status_payload(subject, state, reason));
}

template <class Target>
void SelectionState<Target>::report(Subject subject, ReportState state, std::string_view reason) {
    Json payload = Target::status_payload(subject, state, reason);
    outbox_.push(payload);
    if (pending_ && Subject(*pending_) == subject) set_pending(std::nullopt);
    if (current_ == subject) last_outcome_ = Outcome{std::move(subject), std::move(payload)};
}

// Decides a new instruction against the current one: a stale, repeated or conflicting revision is
// answered here and refused; a newer one supersedes the pending request and becomes current.
template <class Target>
bool SelectionState<Target>::accept_newer(const Subject& subject) {
    if (current_) {
        const std::uint64_t revision = Target::revision_of(subject);
        const std::uint64_t current_revision = Target::revision_of(*current_);
        if (revision < current_revision) {
            queue(subject, ReportState::Error, REASON_STALE_REVISION);
            return false;
        }
        if (revision == current_revision) {
            if (*current_ != subject) {
                queue(subject, ReportState::Error, REASON_REVISION_CONFLICT);
            } else if (last_outcome_ && last_outcome_->subject == subject) {
                outbox_.push(last_outcome_->payload);
            }
            return false;
        }
    }
    if (pending_) {
        queue(*pending_, ReportState::Error, REASON_SUPERSEDED);
        set_pending(std::nullopt);
    }
    current_ = subject;
    last_outcome_.reset();
    return true;
}

template <class Target>
bool SelectionState<Target>::instruct(const Subject& subject) {
    if (!accept_newer(subject)) return false;
    Admission<Request> admission = Target::admit(subject);
    if (Request* request = std::get_if<Request>(&admission)) {
        set_pending(std::move(*request));
    } else {
        const ImmediateReport& answer = std::get<ImmediateReport>(admission);
        report(subject, answer.state, answer.reason);
    }
    return true;
}

template <class Target>
void SelectionState<Target>::reset() {
    current_.reset();
    set_pending(std::nullopt);
    last_outcome_.reset();
    outbox_.clear();
}

template <class Target>
std::vector<StatusReport> SelectionState<Target>::take_reports() {
    std::vector<Json> payloads;
    {
        std::lock_guard lock(mutex_);
        payloads = outbox_.take_all();
    }
    std::vector<StatusReport> reports;
    reports.reserve(payloads.size());
    for (Json& payload : payloads) {
        std::string log_line = report_log_line(Target::LOG_NAME, payload);
        reports.push_back({std::move(log_line), std::move(payload)});
    }
    return reports;
}

template class SelectionState<TraineeRules>;
template class SelectionState<ParentRules>;

// ---- ObservedSelection -------------------------------------------------------------------------

void ObservedSelection::observe_trainee(std::int32_t card_id, std::span<const std::int32_t> owned_card_ids) {
    // An id below 1 is not taken as an observation, so the previous trainee stays.
    if (card_id < 1) return;
    ObservedTrainee trainee{card_id / 100, card_id, {}};
    trainee.owned_card_ids.reserve(owned_card_ids.size());
    std::copy_if(owned_card_ids.begin(), owned_card_ids.end(), std::back_inserter(trainee.owned_card_ids),
                 [](std::int32_t id) { return id >= 1; });
    // Sorted and without repeats, the list compares equal whatever order the ids came in: 100201,
    // 0, 100101, 100201 becomes 100101, 100201. Otherwise a mere reordering would count as a
    // change.
    std::sort(trainee.owned_card_ids.begin(), trainee.owned_card_ids.end());
    trainee.owned_card_ids.erase(std::unique(trainee.owned_card_ids.begin(), trainee.owned_card_ids.end()),
                                 trainee.owned_card_ids.end());

    {
        std::lock_guard lock(mutex_);
        if (observed_.trainee == trainee) return;
        observed_.trainee = std::move(trainee);
        // Stamped under the same lock as the data, so a snapshot cannot pair new data with an old
        // sequence.
        stamp();
    }
    // Called after the lock is released, so a listener may take a snapshot without deadlocking.
    signal();
}

void ObservedSelection::observe_parents(const ObservedParents& parents) {
    {
        std::lock_guard lock(mutex_);
        if (observed_.parents == parents) return;
        host::log_line(std::string(OBSERVED_PARENTS_CHANGED) + format_parent_slots(parents));
        observed_.parents = parents;
        stamp();
    }
    signal();
}

ObservedSnapshot ObservedSelection::snapshot() const {
    std::lock_guard lock(mutex_);
    return observed_;
}

void ObservedSelection::stamp() {
    // fetch_add returns the value before the addition. The counter must start above 0, because
    // sequence 0 stands for nothing observed yet.
    observed_.sequence = sequence_counter_.fetch_add(1, std::memory_order_relaxed);
}

void ObservedSelection::signal() const {
    // Both the pointer and the function behind it may be unset, and then a change passes without a
    // signal.
    if (listener_ && *listener_) (*listener_)();
}

// ---- SelectionCoordinator ----------------------------------------------------------------------

SelectionCoordinator::SelectionCoordinator() {
    // All three get the address of change_listener_, not a copy, so a listener set later reaches
    // them too. The coordinator must therefore stay at one address.
    trainee_.outbox_.set_listener(&change_listener_);
    parents_.outbox_.set_listener(&change_listener_);
    observed_.set_listener(&change_listener_);
}

void SelectionCoordinator::request_pump() const {
    if (links_.request_pump) links_.request_pump();
}

PlanReports SelectionCoordinator::hand_over_plan(const SelectionPlan& plan) {
    if (plan.trainee_given) {
        const TraineeSubject subject =
            plan.trainee ? TraineeSubject(*plan.trainee) : TraineeSubject(TraineeClear{plan.revision});
        {
            SignallingLock lock(trainee_.mutex_, trainee_.outbox_);
            (void)trainee_.instruct(subject);
        }
        // A target asks for a pump even when its revision is refused: the pump observes the screen
        // whatever it finds pending, so a browser repeating its plan gets a fresh observation.
        if (plan.trainee) request_pump();
    }
    if (plan.parents_given) {
        const ParentRequest request{plan.revision, plan.parents.value_or(ParentSelection{})};
        bool accepted = false;
        {
            SignallingLock lock(parents_.mutex_, parents_.outbox_);
            accepted = parents_.instruct(request);
        }
        if (accepted) request_pump();
    }
    const bool only_withdraws = !plan.trainee && !(plan.parents && plan.parents->has_filled_slot());
    return only_withdraws ? PlanReports::ready_now : PlanReports::with_next_poll;
}

bool SelectionCoordinator::succession_step_shown() const {
    return links_.succession_step_shown && links_.succession_step_shown();
}

void SelectionCoordinator::reset_selection() {
    {
        // Only instructions and their unsent reports are dropped; the observed selection stays, as
        // it describes the game and not a plan.
        std::lock_guard lock(trainee_.mutex_);
        trainee_.reset();
    }
    std::lock_guard lock(parents_.mutex_);
    parents_.reset();
}

SelectionCoordinator& selection_coordinator() {
    // Never destroyed: the bridge thread, which is never joined, uses it until the process ends.
    static SelectionCoordinator* coordinator = new SelectionCoordinator();
    return *coordinator;
}

}  // namespace corvantile::selection
