#pragma once
// The JSON messages of a bridge session: the envelope, the hello exchange and its capability list,
// the "veterans.snapshot" text, the dispatch of the browser's messages, the capability gate in
// front of the selection coordinator, and the sending of what the coordinator reports. The bridge
// is the only writer of protocol messages: the coordinator hands it payloads, and every "last sent"
// marker of a session is kept here.
//
// Every message except the snapshot is a JSON value written compactly with object members in
// ascending key order. The snapshot is assembled from the stored texts as they are: they are
// neither parsed nor re-serialized, and not even joined; the frame goes out as pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/frame_codec.h"
#include "bridge/pair_tickets.h"
#include "host/process_flags.h"
#include "platform/platform.h"
#include "selection/coordinator.h"
#include "selection/reports.h"
#include "store/snapshot_store.h"
#include "support/result.h"

namespace corvantile::bridge {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::string_view SERVER_NAME = "corvantile-companion";

inline constexpr std::string_view HELLO_TYPE = "hello";
inline constexpr std::string_view HELLO_OK_TYPE = "hello.ok";
inline constexpr std::string_view VETERANS_REQUEST_TYPE = "veterans.request";
inline constexpr std::string_view VETERANS_APPLIED_TYPE = "veterans.applied";
inline constexpr std::string_view VETERANS_SNAPSHOT_TYPE = "veterans.snapshot";
inline constexpr std::string_view SELECTION_PLAN_TYPE = "selection.plan";
inline constexpr std::string_view SELECTION_STATUS_TYPE = "selection.status";
inline constexpr std::string_view SELECTION_OBSERVED_TYPE = "selection.observed";
inline constexpr std::string_view SELECTION_SCREEN_TYPE = "selection.screen";
inline constexpr std::string_view PROTOCOL_ERROR_TYPE = "protocol.error";

// Offered in "hello" beside the selection capabilities of selection/reports.h.
inline constexpr std::string_view VETERANS_SNAPSHOT_CAPABILITY = "veterans.snapshot.v1";
inline constexpr std::string_view OBSERVED_CAPABILITY = "selection.observed.v1";
inline constexpr std::string_view SCREEN_CAPABILITY = "selection.screen.v1";

// "protocol.error" texts; the session goes on after each.
inline constexpr std::string_view PAYLOAD_MUST_BE_EMPTY = "message payload must be empty";
inline constexpr std::string_view UNSUPPORTED_PROTOCOL_VERSION = "unsupported protocol version";
inline constexpr std::string_view UNSUPPORTED_MESSAGE_TYPE = "unsupported message type: ";
inline constexpr std::string_view VETERANS_APPLIED_OUT_OF_RANGE = "veterans.applied values are out of range";
inline constexpr std::string_view SELECTION_PAYLOAD_NOT_OBJECT = "selection payload must be an object";
inline constexpr std::string_view SELECTION_PAYLOAD_WITHOUT_PARTS = "selection payload must include trainee or parents";

// A message longer than this ends the session.
inline constexpr std::size_t MAX_SERVER_TEXT = MAX_SERVER_FRAME;
inline constexpr std::string_view SERVER_TEXT_FRAME_EXCEEDS_LIMIT = "server text frame exceeds limit";

// The largest count a "veterans.applied" acknowledgement may carry.
inline constexpr std::uint64_t MAX_APPLIED_COUNT = 1'000'000;

// ---- envelope and payloads -------------------------------------------------------------------

struct Envelope {
    std::uint32_t v = 0;
    std::string type;
    nlohmann::json payload;  // null when the message has none
};

// {"v":PROTOCOL_VERSION,"type":type,"payload":payload}: every message the bridge writes, except the
// snapshot, whose text is assembled from pieces around the same head.
nlohmann::json envelope(std::string_view type, nlohmann::json payload);

// Reads a received message strictly: an object with "v", "type" and an optional "payload", or the
// array [v, type, payload]. The failure is the JSON reader's description of the first fault.
Result<Envelope> read_envelope(std::string_view text);

// Null, or an object without members.
bool is_empty_payload(const nlohmann::json& payload);

struct VeteransApplied {
    std::uint64_t revision = 0;
    std::uint64_t parsed = 0;
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    std::uint64_t removed = 0;
    std::uint64_t total = 0;

    // A revision of at least 1 and every count at most MAX_APPLIED_COUNT.
    bool in_range() const;
};

// All six members required, no others; each a non-negative 64-bit integer.
Result<VeteransApplied> read_veterans_applied(const nlohmann::json& payload);

// ---- hello -----------------------------------------------------------------------------------

// What the plug-in can do right now, from the readiness flags.
struct Capabilities {
    bool veterans_snapshot = false;
    bool trainee = false;
    bool parents = false;
    bool rental = false;
    bool observed = false;
    bool screen = false;
};

Capabilities offered_capabilities(const host::ProcessFlags& flags);

// The offered names, in the fixed order of the hello payload.
nlohmann::json capability_names(const Capabilities& capabilities);

// {"capabilities":[...],"plugin_version":"0.3.9","protocol":1,"protocol_version":1,"server":...}
nlohmann::json hello_payload(const Capabilities& capabilities);

// ---- veterans.snapshot -----------------------------------------------------------------------

// The "veterans.snapshot" text of a snapshot with contents, as pieces that point into the
// snapshot's texts (which must outlive it) and into this object (which therefore stays in place):
//
//   {"v":1,"type":"veterans.snapshot","payload":{"revision":R,"trained_chara_array":T,
//    "guest_chara_array":G,"guest_sources":{"rental_loaded":B1,"event_rental_loaded":B2}F }}
//
// G joins the elements of the rental and event-rental guest arrays; F is the favourites member,
// left out while there are no favourites.
class SnapshotMessage {
public:
    explicit SnapshotMessage(const store::Snapshot& snapshot);
    SnapshotMessage(const SnapshotMessage&) = delete;
    SnapshotMessage& operator=(const SnapshotMessage&) = delete;

    std::span<const std::string_view> pieces() const { return {pieces_.data(), count_}; }
    std::size_t size() const { return size_; }

private:
    void add(std::string_view piece);

    std::array<char, 20> revision_digits_{};
    std::array<std::string_view, 20> pieces_{};
    std::size_t count_ = 0;
    std::size_t size_ = 0;
};

// The elements of a guest array text: white space, then every leading "[" and trailing "]", then
// white space again, removed from both ends.
std::string_view guest_array_inner_text(std::string_view text);

// ---- sessions --------------------------------------------------------------------------------

// Serialises the plan hand-over with the disconnect reset; it guards no data of its own. Always
// taken before the coordinator's mutexes, and only by the bridge.
using SessionGate = std::mutex;
SessionGate& session_gate();

// The records a bridge session reads and hands over to: the process-wide ones, or fresh ones in tests.
struct BridgeContext {
    store::SnapshotStore& store;
    selection::SelectionCoordinator& coordinator;
    host::ProcessFlags& flags;
    SessionGate& gate;
    PairTicketStore& tickets;
};

// One upgraded connection, owned by the bridge thread.
struct BridgeSession {
    BridgeSession(platform::ByteStream& stream, const BridgeContext& context);
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    platform::ByteStream& stream;
    const BridgeContext& context;
    std::string receive_buffer;  // received bytes not yet consumed as frames
    // What this session sent last, each moved only by a successful send.
    std::uint64_t last_snapshot_revision = 0;  // 0: no snapshot yet
    std::uint64_t last_observed_sequence = 0;  // 0: no observation yet
    std::optional<bool> last_screen_state;     // nullopt: no screen state yet
};

// Serializes the value and writes it as one text frame.
Status send_message(BridgeSession& session, const nlohmann::json& message);
// "hello" or "hello.ok" with the capabilities offered at this moment.
Status send_hello(BridgeSession& session, std::string_view type);
// "protocol.error" with {"message": text}.
Status send_protocol_error(BridgeSession& session, std::string_view text);

// Sends the snapshot when the store has contents and, unless forced, a revision that this session
// has not sent yet.
Status send_snapshot_if_changed(BridgeSession& session, bool forced);
// Sends "selection.observed" when something was observed and, unless forced, its sequence is not
// the one this session sent last.
Status send_observed_if_changed(BridgeSession& session, bool forced);
// Sends "selection.screen" when forced, when this session sent none yet, or when the screen changed.
Status send_screen_if_changed(BridgeSession& session, bool forced);
// Logs and sends every queued "selection.status" report, the trainee's first; the first send
// failure ends it, the reports already taken for it are lost, and an outbox not reached keeps its
// reports.
Status send_selection_status(BridgeSession& session);

enum class Dispatch {
    continue_session,
    stop_session,       // a close frame was answered
    close_not_utf8,     // the text was not UTF-8: the session closes with CLOSE_INVALID_PAYLOAD
};

// Answers one decoded frame: control frames as the codec says, text frames as messages. A failure
// ends the session with its text (without a close frame: it is a failed write); refused messages are answered with "protocol.error" and the
// session goes on.
Result<Dispatch> dispatch_frame(BridgeSession& session, const Frame& frame);

}  // namespace corvantile::bridge
