// Feeds text frames to a bridge session's dispatch, as a browser would send them: the envelope
// reader, the hello and request payload checks, the "veterans.applied" reader and the plan routing
// with its capability gate and hand-over. The first byte chooses the readiness flags; the rest is
// up to eight messages separated by 0x1E. Every answer must be a text frame holding a well-formed
// message, a refusal must say why in one line, every line logged is one line, and the session must
// go on except after text that is not UTF-8, which asks for a close.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/protocol.h"
#include "support/json_record.h"
#include "support/utf8.h"
#include "testkit/fake_host.h"
#include "testkit/memory_stream.h"
#include "testkit/one_line.h"
#include "testkit/ws_client.h"

using namespace corvantile;
using namespace corvantile::bridge;

namespace {

constexpr char MESSAGE_SEPARATOR = '\x1E';
constexpr std::size_t MAX_MESSAGES = 8;

void set_flags(host::ProcessFlags& flags, std::uint8_t bits) {
    std::atomic<bool>* const chosen[] = {&flags.trainee_resolver_ready, &flags.parent_resolver_ready,
                                         &flags.rental_fields_ready,    &flags.core_pumps_ready,
                                         &flags.all_pumps_ready,        &flags.succession_show_ready,
                                         &flags.succession_hide_ready,  &flags.roster_hook_ready};
    for (std::size_t i = 0; i < std::size(chosen); ++i) host::write_flag(*chosen[i], (bits >> i & 1) != 0);
}

// The direct readers agree with what the dispatch is built on.
void check_readers(std::string_view text) {
    const Result<Envelope> envelope = read_envelope(text);
    if (!envelope) {
        if (envelope.error().empty() || !testkit::is_one_line(envelope.error())) __builtin_trap();
        return;
    }
    const Result<VeteransApplied> applied = read_veterans_applied(envelope->payload);
    if (!applied) {
        if (applied.error().empty() || !testkit::is_one_line(applied.error())) __builtin_trap();
        return;
    }
    const bool in_range = applied->revision >= 1 && applied->parsed <= MAX_APPLIED_COUNT &&
                          applied->added <= MAX_APPLIED_COUNT && applied->updated <= MAX_APPLIED_COUNT &&
                          applied->removed <= MAX_APPLIED_COUNT && applied->total <= MAX_APPLIED_COUNT;
    if (applied->in_range() != in_range) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool bound = (testkit::bind_fake_host(), true);  // plans are logged
    (void)bound;
    testkit::FakeHost::instance().clear_logs();
    if (size == 0) return 0;

    store::SnapshotStore store;
    store.publish_veterans(R"([{"trained_chara_id":1}])");
    selection::SelectionCoordinator coordinator;
    coordinator.link_game({[] {}, [] { return false; }});
    host::ProcessFlags flags;
    set_flags(flags, data[0]);
    SessionGate gate;
    PairTicketStore tickets;
    const BridgeContext context{store, coordinator, flags, gate, tickets};
    testkit::MemoryStream stream;
    BridgeSession session(stream, context);

    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (std::size_t count = 0; count < MAX_MESSAGES && !rest.empty(); ++count) {
        const std::size_t end = rest.find(MESSAGE_SEPARATOR);
        const std::string_view text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        check_readers(text);
        const std::size_t sent_before = stream.sent().size();
        const Result<Dispatch> dispatched = dispatch_frame(session, Frame{Opcode::text, std::string(text), text.size() + 6});
        if (!is_valid_utf8(text)) {
            // The session closes on text that is not UTF-8, and answers nothing.
            if (!dispatched || *dispatched != Dispatch::close_not_utf8 || stream.sent().size() != sent_before) {
                __builtin_trap();
            }
            break;
        }
        if (!dispatched || *dispatched != Dispatch::continue_session) __builtin_trap();
    }

    std::string_view sent = stream.sent();
    while (!sent.empty()) {
        std::size_t consumed = 0;
        const std::optional<testkit::ServerFrame> frame = testkit::parse_server_frame(sent, consumed);
        if (!frame || frame->first_byte != 0x81) __builtin_trap();
        sent.remove_prefix(consumed);
        const Result<nlohmann::json> message = parse_json(frame->payload);
        if (!message || !message->is_object() || (*message)["v"] != 1 || !(*message)["type"].is_string()) __builtin_trap();
        if ((*message)["type"] == "protocol.error") {
            const nlohmann::json& reason = (*message)["payload"]["message"];
            if (!reason.is_string() || reason.get<std::string>().empty() || !testkit::is_one_line(reason.get<std::string>())) {
                __builtin_trap();
            }
        }
    }
    for (const std::string& line : testkit::FakeHost::instance().log_messages()) {
        if (!testkit::is_one_line(line)) __builtin_trap();
    }
    return 0;
}
