#include "bridge/protocol.h"

#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_api.h"
#include "selection/plan.h"
#include "support/json_record.h"
#include "support/text.h"
#include "support/version.h"

namespace corvantile::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view ENVELOPE_MEMBERS[] = {"v", "type", "payload"};
constexpr std::string_view VETERANS_APPLIED_MEMBERS[] = {"revision", "parsed",  "added",
                                                         "updated",  "removed", "total"};

constexpr std::string_view SELECTION_PLAN_RECEIVED = "[corvantile] selection plan received: revision=";

// A text assembled at compile time, for the one envelope head written as text.
struct FixedText {
    std::array<char, 64> chars{};
    std::size_t size = 0;

    constexpr FixedText& operator<<(std::string_view text) {
        for (const char c : text) chars[size++] = c;
        return *this;
    }
    constexpr FixedText& operator<<(std::uint32_t number) {
        std::array<char, 10> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count != 0) chars[size++] = digits[--count];
        return *this;
    }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

// The snapshot's head: the envelope members in the order the pieces are written, which is not the
// ascending order envelope() gives.
constexpr FixedText SNAPSHOT_HEAD_TEXT = FixedText{} << R"({"v":)" << PROTOCOL_VERSION << R"(,"type":")"
                                                    << VETERANS_SNAPSHOT_TYPE << R"(","payload":{"revision":)";

// The pieces of the snapshot template around its inserted values.
constexpr std::string_view SNAPSHOT_HEAD = SNAPSHOT_HEAD_TEXT.view();
constexpr std::string_view TRAINED_MEMBER = R"(,"trained_chara_array":)";
constexpr std::string_view GUEST_MEMBER = R"(,"guest_chara_array":)";
constexpr std::string_view RENTAL_LOADED_MEMBER = R"(,"guest_sources":{"rental_loaded":)";
constexpr std::string_view EVENT_RENTAL_LOADED_MEMBER = R"(,"event_rental_loaded":)";
constexpr std::string_view GUEST_SOURCES_END = "}";
constexpr std::string_view FAVORITE_MEMBER = R"(,"trained_chara_favorite_array":)";
constexpr std::string_view SNAPSHOT_TAIL = " }}";

// A snapshot message together with the texts its pieces point into.
struct KeptSnapshotMessage {
    explicit KeptSnapshotMessage(const store::Snapshot& read) : snapshot(read), message(snapshot) {}
    store::Snapshot snapshot;
    SnapshotMessage message;
};
constexpr std::string_view EMPTY_ARRAY = "[]";

std::string_view word(bool value) { return value ? "true" : "false"; }

// A null text stands for a list that was not loaded. It reads as empty here, and the two "loaded"
// members of the snapshot keep the difference visible.
std::string_view text_or_empty_array(const store::SharedText& text) {
    return text ? std::string_view(*text) : EMPTY_ARRAY;
}

// ---- message handlers ------------------------------------------------------------------------

Status answer_hello(BridgeSession& session, const Json& payload) {
    if (!is_empty_payload(payload)) return send_protocol_error(session, PAYLOAD_MUST_BE_EMPTY);
    return send_hello(session, HELLO_OK_TYPE);
}

// Asking explicitly forces the snapshot out even if this session already sent that revision. While
// the store has no veterans, the request gets no reply at all.
Status answer_veterans_request(BridgeSession& session, const Json& payload) {
    if (!is_empty_payload(payload)) return send_protocol_error(session, PAYLOAD_MUST_BE_EMPTY);
    return send_snapshot_if_changed(session, true);
}

// The acknowledgement is checked and otherwise ignored.
Status check_veterans_applied(BridgeSession& session, const Json& payload) {
    const Result<VeteransApplied> applied = read_veterans_applied(payload);
    if (!applied) return send_protocol_error(session, applied.error());
    if (!applied->in_range()) return send_protocol_error(session, VETERANS_APPLIED_OUT_OF_RANGE);
    return {};
}

void log_plan(const selection::SelectionPlan& plan) {
    host::log_line(std::string(SELECTION_PLAN_RECEIVED) + std::to_string(plan.revision) +
                   "; trainee=" + std::string(word(plan.trainee.has_value())) +
                   "; parents=" + std::string(word(plan.parents.has_value())) +
                   "; parent_targets=" + selection::format_parent_targets(plan.parents));
}

// The gate is held for the hand-over alone; what answers the plan is sent after its release.
Status hand_over_plan(BridgeSession& session, const selection::SelectionPlan& plan) {
    selection::PlanReports due = selection::PlanReports::with_next_poll;
    {
        std::lock_guard gate(session.context.gate);
        due = session.context.coordinator.hand_over_plan(plan);
    }
    if (due == selection::PlanReports::ready_now) return send_selection_status(session);
    return {};
}

Status send_reports(BridgeSession& session, std::vector<selection::StatusReport> reports) {
    for (selection::StatusReport& report : reports) {
        host::log_line(report.log_line);
        if (Status sent = send_message(session, envelope(SELECTION_STATUS_TYPE, std::move(report.payload))); !sent) {
            return sent;
        }
    }
    return {};
}

Status route_selection_plan(BridgeSession& session, const Json& payload) {
    if (!payload.is_object()) return send_protocol_error(session, SELECTION_PAYLOAD_NOT_OBJECT);
    if (!payload.contains("trainee") && !payload.contains("parents")) {
        return send_protocol_error(session, SELECTION_PAYLOAD_WITHOUT_PARTS);
    }
    const Result<selection::SelectionPlan> plan = selection::read_selection_plan(payload);
    if (!plan) return send_protocol_error(session, plan.error());
    log_plan(*plan);

    const Capabilities offered = offered_capabilities(session.context.flags);
    const selection::RefusedCapabilities refused{
        .trainee = plan->trainee.has_value() && !offered.trainee,
        .parents = plan->parents.has_value() && !offered.parents,
        .rental = selection::needs_rental(*plan) && !offered.rental,
    };
    if (refused.trainee || refused.parents || refused.rental) {
        return send_message(session,
                            envelope(SELECTION_STATUS_TYPE, selection::capability_refusal_payload(*plan, refused)));
    }
    return hand_over_plan(session, *plan);
}

using MessageHandler = Status (*)(BridgeSession&, const Json& payload);

// A new incoming message type needs a handler and a row here. Types that are only sent, such as
// "hello.ok", have no row and are answered as unsupported when received.
constexpr std::pair<std::string_view, MessageHandler> MESSAGE_HANDLERS[] = {
    {HELLO_TYPE, &answer_hello},
    {VETERANS_REQUEST_TYPE, &answer_veterans_request},
    {VETERANS_APPLIED_TYPE, &check_veterans_applied},
    {SELECTION_PLAN_TYPE, &route_selection_plan},
};

Status handle_text_message(BridgeSession& session, std::string_view text) {
    const Result<Envelope> envelope = read_envelope(text);
    if (!envelope) return send_protocol_error(session, envelope.error());
    // Tested before the type, so a message with both a wrong version and an unknown type is told
    // about the version.
    if (envelope->v != PROTOCOL_VERSION) return send_protocol_error(session, UNSUPPORTED_PROTOCOL_VERSION);
    for (const auto& [type, handler] : MESSAGE_HANDLERS) {
        if (envelope->type == type) return handler(session, envelope->payload);
    }
    return send_protocol_error(session, std::string(UNSUPPORTED_MESSAGE_TYPE) + one_line(envelope->type));
}

}  // namespace

// ---- envelope and payloads -------------------------------------------------------------------

nlohmann::json envelope(std::string_view type, nlohmann::json payload) {
    return Json{{"v", PROTOCOL_VERSION}, {"type", type}, {"payload", std::move(payload)}};
}

Result<Envelope> read_envelope(std::string_view text) {
    const Result<Json> value = parse_json(text);
    if (!value) return fail(value.error());
    RecordReader record(*value, "Envelope", ENVELOPE_MEMBERS);
    Envelope envelope;
    // A fault is kept in the record and reading carries on, so the single failed() check below
    // covers both members. Their values mean nothing until it has passed.
    envelope.v = record.required("v", read_u32);
    envelope.type = record.required("type", read_string);
    if (record.failed()) return fail(record.error());
    // A missing payload stays null and so looks the same to the handlers as an explicit null.
    if (const Json* payload = record.find("payload")) envelope.payload = *payload;
    return envelope;
}

// An empty array, an empty string, 0 and false do not count as empty.
bool is_empty_payload(const nlohmann::json& payload) {
    return payload.is_null() || (payload.is_object() && payload.empty());
}

// The counts are unsigned and need no lower bound. Each is tested alone: 1,000,000 passes,
// 1,000,001 does not, and no sum is compared with total.
bool VeteransApplied::in_range() const {
    return revision >= 1 && parsed <= MAX_APPLIED_COUNT && added <= MAX_APPLIED_COUNT &&
           updated <= MAX_APPLIED_COUNT && removed <= MAX_APPLIED_COUNT && total <= MAX_APPLIED_COUNT;
}

Result<VeteransApplied> read_veterans_applied(const nlohmann::json& payload) {
    RecordReader record(payload, "VeteransAppliedPayload", VETERANS_APPLIED_MEMBERS);
    VeteransApplied applied;
    applied.revision = record.required("revision", read_u64);
    applied.parsed = record.required("parsed", read_u64);
    applied.added = record.required("added", read_u64);
    applied.updated = record.required("updated", read_u64);
    applied.removed = record.required("removed", read_u64);
    applied.total = record.required("total", read_u64);
    if (record.failed()) return fail(record.error());
    return applied;
}

// ---- hello -----------------------------------------------------------------------------------

Capabilities offered_capabilities(const host::ProcessFlags& flags) {
    using host::read_flag;
    const bool legacy_driver = read_flag(flags.card_select_driver_enabled);
    // The succession screen must be tracked and the selection pumps (or a companion's driver) present.
    const bool selection_possible = (legacy_driver || read_flag(flags.core_pumps_ready)) &&
                                    read_flag(flags.succession_show_ready) && read_flag(flags.succession_hide_ready);
    Capabilities offered;
    offered.veterans_snapshot = read_flag(flags.roster_hook_ready) || read_flag(flags.response_hook_ready);
    offered.trainee = read_flag(flags.trainee_resolver_ready) && selection_possible;
    offered.parents = read_flag(flags.parent_resolver_ready) && selection_possible;
    offered.rental = offered.parents && read_flag(flags.rental_fields_ready);
    offered.observed = (legacy_driver || read_flag(flags.all_pumps_ready)) && (offered.trainee || offered.parents);
    offered.screen = offered.observed;
    return offered;
}

nlohmann::json capability_names(const Capabilities& capabilities) {
    const std::pair<bool, std::string_view> ordered[] = {
        {capabilities.veterans_snapshot, VETERANS_SNAPSHOT_CAPABILITY},
        {capabilities.trainee, selection::TRAINEE_CAPABILITY},
        {capabilities.parents, selection::PARENTS_CAPABILITY},
        {capabilities.rental, selection::RENTAL_CAPABILITY},
        {capabilities.observed, OBSERVED_CAPABILITY},
        {capabilities.screen, SCREEN_CAPABILITY},
    };
    // Starting from an array makes "nothing offered" come out as [] instead of null.
    Json names = Json::array();
    for (const auto& [offered, name] : ordered) {
        if (offered) names.push_back(name);
    }
    return names;
}

nlohmann::json hello_payload(const Capabilities& capabilities) {
    // The order written here has no effect, since nlohmann::json keeps object members sorted by
    // key. Both protocol members carry the same number.
    return Json{{"server", SERVER_NAME},
                {"plugin_version", PLUGIN_VERSION},
                {"protocol", PROTOCOL_VERSION},
                {"protocol_version", PROTOCOL_VERSION},
                {"capabilities", capability_names(capabilities)}};
}

// ---- veterans.snapshot -----------------------------------------------------------------------

std::string_view guest_array_inner_text(std::string_view text) {
    // Works on the raw text without parsing, so it suits lists of objects: [{"a":1}] becomes
    // {"a":1}. Elements that are arrays themselves would lose their outer brackets too.
    text = trim_unicode_whitespace(text);
    while (!text.empty() && text.front() == '[') text.remove_prefix(1);
    while (!text.empty() && text.back() == ']') text.remove_suffix(1);
    // Without this second trim "[ ]" would leave a space, pass for a non-empty list and put a
    // stray comma into the joined array.
    return trim_unicode_whitespace(text);
}

// The snapshot must have veterans, as that pointer is dereferenced unchecked;
// send_snapshot_if_changed tests it first. The pieces are added in the exact order of the output
// text.
SnapshotMessage::SnapshotMessage(const store::Snapshot& snapshot) {
    const auto [end, error] =
        std::to_chars(revision_digits_.data(), revision_digits_.data() + revision_digits_.size(), snapshot.revision);
    (void)error;  // 20 digits hold every 64-bit value

    add(SNAPSHOT_HEAD);
    // to_chars writes no terminator, so the length comes from end: revision 42 gives a view of two
    // characters.
    add(std::string_view(revision_digits_.data(), static_cast<std::size_t>(end - revision_digits_.data())));
    add(TRAINED_MEMBER);
    add(*snapshot.veterans);

    add(GUEST_MEMBER);
    const std::string_view rental = guest_array_inner_text(text_or_empty_array(snapshot.rental_guests));
    const std::string_view event_rental = guest_array_inner_text(text_or_empty_array(snapshot.event_rental_guests));
    if (rental.empty() && event_rental.empty()) {
        add(EMPTY_ARRAY);
    } else {
        add("[");
        // Whichever list has elements goes first, and the comma is added only if both do: {"a":1}
        // and {"b":2} give [{"a":1},{"b":2}].
        add(rental.empty() ? event_rental : rental);
        if (!rental.empty() && !event_rental.empty()) {
            add(",");
            add(event_rental);
        }
        add("]");
    }

    add(RENTAL_LOADED_MEMBER);
    // Tests the pointer, not the contents: a loaded but empty list reports true beside an empty
    // array.
    add(word(snapshot.rental_guests != nullptr));
    add(EVENT_RENTAL_LOADED_MEMBER);
    add(word(snapshot.event_rental_guests != nullptr));
    add(GUEST_SOURCES_END);
    if (snapshot.favorites) {
        add(FAVORITE_MEMBER);
        add(*snapshot.favorites);
    }
    add(SNAPSHOT_TAIL);
}

void SnapshotMessage::add(std::string_view piece) {
    // There is no bounds check. The longest message, with both guest lists and favourites, takes
    // 18 of the 20 slots, so count again before adding pieces to the template.
    pieces_[count_++] = piece;
    size_ += piece.size();
}

// ---- sessions --------------------------------------------------------------------------------

SessionGate& session_gate() {
    static SessionGate gate;
    return gate;
}

BridgeSession::BridgeSession(platform::ByteStream& stream, const BridgeContext& context)
    : stream(stream), context(context) {}

Status send_message(BridgeSession& session, const nlohmann::json& message) {
    const std::string text = write_json(message);
    // Checked before writing, so an oversized message puts no partial frame on the stream.
    if (text.size() > MAX_SERVER_TEXT) return fail(std::string(SERVER_TEXT_FRAME_EXCEEDS_LIMIT));
    return write_frame(session.stream, Opcode::text, text);
}

Status send_hello(BridgeSession& session, std::string_view type) {
    return send_message(session, envelope(type, hello_payload(offered_capabilities(session.context.flags))));
}

Status send_protocol_error(BridgeSession& session, std::string_view text) {
    return send_message(session, envelope(PROTOCOL_ERROR_TYPE, Json{{"message", text}}));
}

Status send_snapshot_if_changed(BridgeSession& session, bool forced) {
    const store::Snapshot snapshot = session.context.store.read_snapshot();
    if (!snapshot.veterans) return {};
    if (!forced && snapshot.revision == session.last_snapshot_revision) return {};
    // The message and the texts it points into live as long as the stream holds its pieces.
    const auto kept = std::make_shared<const KeptSnapshotMessage>(snapshot);
    const SnapshotMessage& message = kept->message;
    if (message.size() > MAX_SERVER_TEXT) return fail(std::string(SERVER_TEXT_FRAME_EXCEEDS_LIMIT));
    if (Status written = write_frame_pieces(session.stream, Opcode::text, message.pieces(), kept); !written) {
        return written;
    }
    session.last_snapshot_revision = snapshot.revision;
    return {};
}

Status send_observed_if_changed(BridgeSession& session, bool forced) {
    const selection::ObservedSnapshot observed = session.context.coordinator.observed().snapshot();
    if (observed.sequence == 0) return {};
    if (!forced && observed.sequence == session.last_observed_sequence) return {};
    if (Status sent = send_message(session, envelope(SELECTION_OBSERVED_TYPE, selection::observed_payload(observed)));
        !sent) {
        return sent;
    }
    session.last_observed_sequence = observed.sequence;
    return {};
}

Status send_screen_if_changed(BridgeSession& session, bool forced) {
    const bool active = session.context.coordinator.succession_step_shown();
    if (!forced && session.last_screen_state == active) return {};
    const Json message = envelope(SELECTION_SCREEN_TYPE, selection::screen_payload(active));
    if (Status sent = send_message(session, message); !sent) return sent;
    session.last_screen_state = active;
    return {};
}

Status send_selection_status(BridgeSession& session) {
    selection::SelectionCoordinator& coordinator = session.context.coordinator;
    if (Status sent = send_reports(session, coordinator.trainee().take_reports()); !sent) return sent;
    return send_reports(session, coordinator.parents().take_reports());
}

Result<Dispatch> dispatch_frame(BridgeSession& session, const Frame& frame) {
    if (frame.opcode != Opcode::text) {
        const Result<bool> goes_on = answer_control_frame(session.stream, frame);
        if (!goes_on) return fail(goes_on.error());
        return *goes_on ? Dispatch::continue_session : Dispatch::stop_session;
    }
    if (!check_text_payload(frame.payload)) return Dispatch::close_not_utf8;
    if (Status handled = handle_text_message(session, frame.payload); !handled) return fail(handled.error());
    return Dispatch::continue_session;
}

}  // namespace corvantile::bridge
