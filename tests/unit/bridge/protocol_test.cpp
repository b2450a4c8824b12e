#include "bridge/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/json_record.h"
#include "testkit/bridge_session.h"
#include "testkit/fake_host.h"
#include "testkit/memory_stream.h"
#include "testkit/ws_client.h"

namespace corvantile::bridge {
namespace {

using Json = nlohmann::json;
using testkit::FakeHost;

// The members stand in alphabetical order because the default nlohmann::json object sorts its
// keys, and the replies are compared as text.
constexpr std::string_view EMPTY_HELLO_PAYLOAD =
    R"({"capabilities":[],"plugin_version":"0.3.9","protocol":1,"protocol_version":1,"server":"corvantile-companion"})";

// The message goes through write_json so that quotes and backslashes in it are escaped as in the
// real reply. A message holding a backslash followed by n therefore appears with two backslashes.
std::string protocol_error(std::string_view message) {
    return R"({"payload":{"message":)" + write_json(Json(message)) + R"(},"type":"protocol.error","v":1})";
}

store::SharedText shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string joined(const SnapshotMessage& message) {
    std::string text;
    // The pieces are joined in order, and size() has to equal the sum of their lengths.
    for (std::string_view piece : message.pieces()) text.append(piece);
    EXPECT_EQ(text.size(), message.size());
    return text;
}

class ProtocolTest : public testing::Test, public testkit::BridgeRecords {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        coordinator.link_game({[this] { ++pumps; }, [this] { return screen_shown; }});
    }

    // The text frames the session wrote so far, each once.
    std::vector<std::string> take_sent() {
        std::vector<std::string> texts;
        // Starts after the bytes that earlier calls decoded. A test that reads stream.sent()
        // directly does not move this position.
        std::string_view rest = std::string_view(stream.sent()).substr(taken_);
        std::size_t consumed = 0;
        while (std::optional<testkit::ServerFrame> frame = testkit::parse_server_frame(rest, consumed)) {
            // 0x81 is the final-fragment bit 0x80 together with the text opcode 1, so a fragmented
            // or binary reply fails here.
            EXPECT_EQ(frame->first_byte, 0x81) << "a single text frame";
            texts.push_back(frame->payload);
            rest.remove_prefix(consumed);
            taken_ += consumed;
        }
        // Bytes of an incomplete frame are not added to taken_, so a later call would start at
        // them again.
        EXPECT_TRUE(rest.empty()) << "an incomplete frame was written";
        return texts;
    }

    Result<Dispatch> receive(std::string_view text) {
        return dispatch_frame(session, Frame{Opcode::text, std::string(text), text.size() + 6});
    }

    // Dispatches one message and returns what the session answered; the session must go on.
    std::vector<std::string> answer(std::string_view text) {
        const Result<Dispatch> dispatched = receive(text);
        EXPECT_TRUE(dispatched) << text << ": " << dispatched.error();
        if (dispatched) {
            EXPECT_EQ(*dispatched, Dispatch::continue_session) << text;
        }
        // Replies are taken even after a failed dispatch, so they cannot turn up in the next
        // answer.
        return take_sent();
    }

    // Each text differs from the one before, so each publish is stored and makes a new revision:
    // 1, 2, then 3. The roster ends up empty at revision 3. An assertion failing here leaves only
    // this helper, not the test that called it.
    void publish_three_empty_revisions() {
        ASSERT_EQ(store.publish_veterans("[1]"), store::PublishOutcome::stored);
        ASSERT_EQ(store.publish_veterans("[2]"), store::PublishOutcome::stored);
        ASSERT_EQ(store.publish_veterans("[]"), store::PublishOutcome::stored);
    }

    // Asked from another thread: a thread must not try a std::mutex it may hold itself.
    bool gate_free() {
        bool free = false;
        std::thread([&] {
            free = gate.try_lock();
            if (free) gate.unlock();
        }).join();
        return free;
    }

    testkit::MemoryStream stream;
    BridgeSession session{stream, context};
    int pumps = 0;
    bool screen_shown = false;

private:
    std::size_t taken_ = 0;
};

// ---- envelope ----------------------------------------------------------------------------------

struct EnvelopeCase {
    const char* name;
    std::string message;
    std::string reply;  // the one frame expected back
};

class EnvelopeCases : public ProtocolTest, public testing::WithParamInterface<EnvelopeCase> {};

// The whole list is compared, so a second frame fails the test as surely as a wrong one. Because
// answer also demands continue_session, each malformed envelope in the table costs the client an
// error reply but not the connection.
TEST_P(EnvelopeCases, AreAnsweredAndTheSessionGoesOn) {
    EXPECT_EQ(answer(GetParam().message), std::vector<std::string>{GetParam().reply});
}

const std::string HELLO_OK = R"({"payload":)" + std::string(EMPTY_HELLO_PAYLOAD) + R"(,"type":"hello.ok","v":1})";

// A payload counts as empty when it is absent, null or an object without members; 0, an empty
// string and an empty array do not. The array form gives version and type by position. 4294967297
// is 2^32 + 1 and would pass as version 1 if it were cut to 32 bits, so it has to be refused while
// parsing. Column 10 is the closing quote of the second "v", and column 24 is the stray x. Line
// breaks in names come back as visible escapes, which keeps the message on one line.
INSTANTIATE_TEST_SUITE_P(
    Protocol, EnvelopeCases,
    testing::Values(
        EnvelopeCase{"HelloWithoutPayload", R"({"v":1,"type":"hello"})", HELLO_OK},
        EnvelopeCase{"HelloWithNullPayload", R"({"v":1,"type":"hello","payload":null})", HELLO_OK},
        EnvelopeCase{"HelloWithEmptyObject", R"({"payload":{},"type":"hello","v":1})", HELLO_OK},
        EnvelopeCase{"HelloAsArray", R"([1,"hello"])", HELLO_OK},
        EnvelopeCase{"HelloWithMember", R"({"v":1,"type":"hello","payload":{"a":1}})",
                     protocol_error(PAYLOAD_MUST_BE_EMPTY)},
        EnvelopeCase{"HelloWithNumber", R"({"v":1,"type":"hello","payload":0})", protocol_error(PAYLOAD_MUST_BE_EMPTY)},
        EnvelopeCase{"HelloWithString", R"({"v":1,"type":"hello","payload":""})",
                     protocol_error(PAYLOAD_MUST_BE_EMPTY)},
        EnvelopeCase{"HelloWithArray", R"({"v":1,"type":"hello","payload":[]})", protocol_error(PAYLOAD_MUST_BE_EMPTY)},
        EnvelopeCase{"RequestWithMember", R"({"v":1,"type":"veterans.request","payload":{"a":1}})",
                     protocol_error(PAYLOAD_MUST_BE_EMPTY)},
        EnvelopeCase{"ExtraMember", R"({"v":1,"type":"hello","id":7})",
                     protocol_error("unknown field `id`, expected one of `v`, `type`, `payload`")},
        EnvelopeCase{"MissingType", R"({"v":1})", protocol_error("missing field `type`")},
        EnvelopeCase{"MissingVersion", R"({"type":"hello"})", protocol_error("missing field `v`")},
        EnvelopeCase{"VersionTwo", R"({"v":2,"type":"hello"})", protocol_error(UNSUPPORTED_PROTOCOL_VERSION)},
        EnvelopeCase{"VersionBeyond32Bits", R"({"v":4294967297,"type":"hello"})",
                     protocol_error("invalid value: integer `4294967297`, expected u32")},
        EnvelopeCase{"TypeInCapitals", R"({"v":1,"type":"HELLO"})", protocol_error("unsupported message type: HELLO")},
        EnvelopeCase{"UnknownType", R"({"v":1,"type":"pair.ticket"})",
                     protocol_error("unsupported message type: pair.ticket")},
        EnvelopeCase{"TypeWithALineBreak", R"({"v":1,"type":"hello\r\n"})",
                     protocol_error(R"(unsupported message type: hello\r\n)")},
        EnvelopeCase{"MemberWithALineBreak", R"({"v":1,"type":"hello","a\nb":1})",
                     protocol_error(R"(unknown field `a\nb`, expected one of `v`, `type`, `payload`)")},
        EnvelopeCase{"RepeatedMember", R"({"v":1,"v":1,"type":"hello"})",
                     protocol_error("duplicate field `v` at line 1 column 10")},
        EnvelopeCase{"TextAfterTheValue", R"({"v":1,"type":"hello"} x)",
                     protocol_error("trailing characters at line 1 column 24")}),
    [](const testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, ControlFramesAreAnsweredAsTheCodecSays) {
    Result<Dispatch> ping = dispatch_frame(session, Frame{Opcode::ping, "abc", 9});
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(*ping, Dispatch::continue_session);
    // The literal is split because a hex escape takes in as many hex digits as follow, so
    // "\x03abc" would be read as one escape. 0x8A is a final pong frame, and the ping's three
    // bytes come back unchanged.
    EXPECT_EQ(stream.sent(), std::string("\x8A\x03") + "abc");

    // The two bytes are the close status 1000, high byte first.
    Result<Dispatch> close = dispatch_frame(session, Frame{Opcode::close, "\x03\xE8", 8});
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(*close, Dispatch::stop_session);
    // The first 5 bytes are the pong from above, two of header and three of payload. The rest is a
    // close frame that echoes the status.
    EXPECT_EQ(stream.sent().substr(5), "\x88\x02\x03\xE8");
}

TEST_F(ProtocolTest, TextThatIsNotUtf8AsksTheSessionToCloseWithoutAnsweringIt) {
    const Result<Dispatch> dispatched = receive("{\"v\":1,\"type\":\"\xC0\xAF\"}");
    ASSERT_TRUE(dispatched) << dispatched.error();
    EXPECT_EQ(*dispatched, Dispatch::close_not_utf8);
    EXPECT_TRUE(stream.sent().empty()) << "the session writes the close, not the dispatch";
}

TEST_F(ProtocolTest, AReplyThatCannotBeWrittenEndsTheSessionWithTheWriteError) {
    stream.fail_sends_after(0, "broken pipe");
    // The unknown type calls for a protocol.error reply, and writing that reply is what fails. The
    // caller gets the write error and not the protocol one.
    const Result<Dispatch> dispatched = receive(R"({"v":1,"type":"nope"})");
    ASSERT_FALSE(dispatched);
    EXPECT_EQ(dispatched.error(), "broken pipe");
}

TEST_F(ProtocolTest, MessagesLongerThanTheServerFrameAreNotWritten) {
    // With its quotes the text is one byte too long.
    const Status sent = send_message(session, Json(std::string(MAX_SERVER_TEXT - 1, 'x')));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SERVER_TEXT_FRAME_EXCEEDS_LIMIT);
    // An empty stream shows that the length is checked before the first byte goes out. A frame
    // broken off halfway would leave the client unable to find the next one.
    EXPECT_TRUE(stream.sent().empty());
}

// ---- hello and capabilities ----------------------------------------------------------------------

struct CapabilityCase {
    const char* name;
    std::vector<std::atomic<bool> host::ProcessFlags::*> flags;
    std::vector<std::string> offered;
};

class CapabilityCases : public ProtocolTest, public testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityCases, AreOfferedInTheHelloPayloadInTheirFixedOrder) {
    for (auto flag : GetParam().flags) host::write_flag(flags.*flag, true);
    ASSERT_TRUE(send_hello(session, HELLO_TYPE));
    const std::vector<std::string> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // JSON arrays compare element by element, so the order of the capabilities counts, not just
    // which ones are present.
    EXPECT_EQ(Json::parse(sent[0])["payload"]["capabilities"], Json(GetParam().offered));
    // These two checks look at the raw text, because parsing would hide a change in member order
    // or spacing.
    EXPECT_TRUE(sent[0].starts_with(R"({"payload":{"capabilities":)")) << sent[0];
    EXPECT_TRUE(sent[0].ends_with(R"(,"plugin_version":"0.3.9","protocol":1,"protocol_version":1,)"
                                  R"("server":"corvantile-companion"},"type":"hello","v":1})"))
        << sent[0];
}

using F = host::ProcessFlags;
const std::vector<std::atomic<bool> F::*> CORE_SELECTION = {&F::trainee_resolver_ready, &F::parent_resolver_ready,
                                                            &F::core_pumps_ready, &F::succession_show_ready,
                                                            &F::succession_hide_ready};

// The first list is taken by value, so extending it leaves CORE_SELECTION as it was for the other
// cases.
std::vector<std::atomic<bool> F::*> plus(std::vector<std::atomic<bool> F::*> flags,
                                         std::initializer_list<std::atomic<bool> F::*> more) {
    flags.insert(flags.end(), more);
    return flags;
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, CapabilityCases,
    testing::Values(
        CapabilityCase{"None", {}, {}},
        CapabilityCase{"RosterHook", {&F::roster_hook_ready}, {"veterans.snapshot.v1"}},
        CapabilityCase{"ResponseHook", {&F::response_hook_ready}, {"veterans.snapshot.v1"}},
        CapabilityCase{"ResolversWithoutPumps",
                       {&F::trainee_resolver_ready, &F::parent_resolver_ready, &F::succession_show_ready,
                        &F::succession_hide_ready},
                       {}},
        CapabilityCase{"CorePumps", CORE_SELECTION, {"selection.trainee.v1", "selection.parents.v1"}},
        CapabilityCase{"CorePumpsWithoutHide",
                       {&F::trainee_resolver_ready, &F::core_pumps_ready, &F::succession_show_ready},
                       {}},
        CapabilityCase{"RentalFields",
                       plus(CORE_SELECTION, {&F::rental_fields_ready}),
                       {"selection.trainee.v1", "selection.parents.v1", "selection.parents.rental.v1"}},
        CapabilityCase{"AllPumps",
                       plus(CORE_SELECTION, {&F::all_pumps_ready, &F::roster_hook_ready}),
                       {"veterans.snapshot.v1", "selection.trainee.v1", "selection.parents.v1",
                        "selection.observed.v1", "selection.screen.v1"}},
        CapabilityCase{"LegacyDriverStandsInForThePumps",
                       {&F::trainee_resolver_ready, &F::card_select_driver_enabled, &F::succession_show_ready,
                        &F::succession_hide_ready},
                       {"selection.trainee.v1", "selection.observed.v1", "selection.screen.v1"}},
        CapabilityCase{"AllPumpsWithoutResolvers",
                       {&F::core_pumps_ready, &F::all_pumps_ready, &F::succession_show_ready,
                        &F::succession_hide_ready, &F::rental_fields_ready},
                       {}}),
    [](const testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

// ---- veterans.snapshot ---------------------------------------------------------------------------

TEST_F(ProtocolTest, TheEmptyRosterSnapshotAtRevisionThreeIsExact) {
    publish_three_empty_revisions();
    // Unlike the other messages, a snapshot is not in sorted member order, and it has a space
    // before the last two braces. An exact comparison catches any change to this hand-built text.
    EXPECT_EQ(answer(R"({"v":1,"type":"veterans.request"})"),
              std::vector<std::string>{
                  R"({"v":1,"type":"veterans.snapshot","payload":{"revision":3,"trained_chara_array":[],)"
                  R"("guest_chara_array":[],"guest_sources":{"rental_loaded":false,"event_rental_loaded":false} }})"});
}

// A missing value means that the guest array was never loaded, while "[]" means that it was loaded
// and is empty. Both give the same guest array, so only the two loaded flags tell them apart.
struct GuestCase {
    const char* name;
    std::optional<std::string> rental;
    std::optional<std::string> event_rental;
    std::string guest_array;
    bool rental_loaded;
    bool event_rental_loaded;
};

class GuestCases : public testing::TestWithParam<GuestCase> {};

TEST_P(GuestCases, JoinTheElementsOfBothGuestArrays) {
    const GuestCase& c = GetParam();
    store::Snapshot snapshot;
    snapshot.veterans = shared(R"([{"trained_chara_id":1}])");
    // Without a value the snapshot member stays unset, which is what makes its loaded flag false.
    if (c.rental) snapshot.rental_guests = shared(*c.rental);
    if (c.event_rental) snapshot.event_rental_guests = shared(*c.event_rental);
    // This is 2^64 - 1, the largest revision, which a signed or floating-point conversion would
    // garble.
    snapshot.revision = 18446744073709551615u;
    const SnapshotMessage message(snapshot);
    EXPECT_EQ(joined(message),
              R"({"v":1,"type":"veterans.snapshot","payload":{"revision":18446744073709551615,)"
              R"("trained_chara_array":[{"trained_chara_id":1}],"guest_chara_array":)" +
                  c.guest_array + R"(,"guest_sources":{"rental_loaded":)" + (c.rental_loaded ? "true" : "false") +
                  R"(,"event_rental_loaded":)" + (c.event_rental_loaded ? "true" : "false") + "} }}");
}

// A comma may appear only between two arrays that both have elements, so "[ ]" beside one guest
// adds nothing. In the last case the outer white space includes U+3000 and U+00A0, which have to
// be stripped along with the ASCII kind. The second text there has doubled brackets, and both
// pairs come off.
INSTANTIATE_TEST_SUITE_P(
    Protocol, GuestCases,
    testing::Values(
        GuestCase{"NoGuests", std::nullopt, std::nullopt, "[]", false, false},
        GuestCase{"RentalBesideEmptyEventRental", R"([{"id":1}])", "[ ]", R"([{"id":1}])", true, true},
        GuestCase{"BothGuestKinds", R"([{"id":1},{"id":2}])", R"([{"id":3}])", R"([{"id":1},{"id":2},{"id":3}])",
                  true, true},
        GuestCase{"EventRentalOnly", std::nullopt, R"([{"id":3}])", R"([{"id":3}])", false, true},
        GuestCase{"BothEmpty", "[]", "[]", "[]", true, true},
        GuestCase{"WhiteSpaceInsideAndAround", "\n[ \t{\"id\":1} \n]\u3000", "\xC2\xA0[[ {\"id\":2} ]]",
                  R"([{"id":1},{"id":2}])", true, true}),
    [](const testing::TestParamInfo<GuestCase>& info) { return std::string(info.param.name); });

// The favorites member is present only when the snapshot has favorites, and it goes before the
// space that precedes the closing braces. The space inside the veterans array survives, which
// shows that the stored text is inserted without being parsed and written anew.
TEST(SnapshotMessage, InsertsTheFavoritesAsTheyAreStored) {
    store::Snapshot snapshot;
    snapshot.veterans = shared("[ ]");
    snapshot.favorites = shared(R"([{"trained_chara_id":9,"is_favorite":true}])");
    snapshot.revision = 7;
    EXPECT_EQ(joined(SnapshotMessage(snapshot)),
              R"({"v":1,"type":"veterans.snapshot","payload":{"revision":7,"trained_chara_array":[ ],)"
              R"("guest_chara_array":[],"guest_sources":{"rental_loaded":false,"event_rental_loaded":false},)"
              R"("trained_chara_favorite_array":[{"trained_chara_id":9,"is_favorite":true}] }})");
}

TEST(SnapshotMessage, PointsIntoTheStoredTextsInsteadOfCopyingThem) {
    store::Snapshot snapshot;
    snapshot.veterans = shared("[" + std::string(1000, '1') + "]");
    snapshot.favorites = shared("[" + std::string(1000, '2') + "]");
    const SnapshotMessage message(snapshot);
    const auto points_at = [&](const std::string& text) {
        // Addresses are compared and not contents, so an equal copy elsewhere would fail. Since
        // the pieces are views, the stored texts must stay alive for as long as the pieces are
        // read.
        return std::ranges::any_of(message.pieces(),
                                   [&](std::string_view piece) { return piece.data() == text.data(); });
    };
    EXPECT_TRUE(points_at(*snapshot.veterans));
    EXPECT_TRUE(points_at(*snapshot.favorites));
}

TEST_F(ProtocolTest, ASnapshotIsSentOncePerRevisionUnlessForced) {
    ASSERT_TRUE(send_snapshot_if_changed(session, false));
    EXPECT_TRUE(take_sent().empty()) << "nothing is sent while the store holds no contents";

    // Favorites alone count as contents, so the first publish makes revision 1 even though no
    // veterans were published.
    ASSERT_EQ(store.publish_favorites("[]"), store::PublishOutcome::stored);
    ASSERT_TRUE(send_snapshot_if_changed(session, false));
    EXPECT_EQ(take_sent().size(), 1u);
    // After a successful send the session keeps the revision it sent, which is why the unforced
    // call that follows writes nothing.
    EXPECT_EQ(session.last_snapshot_revision, 1u);
    ASSERT_TRUE(send_snapshot_if_changed(session, false));
    EXPECT_TRUE(take_sent().empty());

    ASSERT_EQ(store.publish_favorites("[]"), store::PublishOutcome::unchanged);
    ASSERT_TRUE(send_snapshot_if_changed(session, false));
    EXPECT_TRUE(take_sent().empty()) << "an unchanged publish makes no new revision";

    // The revision is still 1 here, so only the force argument explains the second frame.
    ASSERT_TRUE(send_snapshot_if_changed(session, true));
    EXPECT_EQ(take_sent().size(), 1u);
}

TEST_F(ProtocolTest, EveryVeteransRequestGetsAFullSnapshot) {
    EXPECT_TRUE(answer(R"({"v":1,"type":"veterans.request"})").empty()) << "no snapshot while the store is empty";
    publish_three_empty_revisions();
    const std::vector<std::string> first = answer(R"({"v":1,"type":"veterans.request"})");
    const std::vector<std::string> second = answer(R"({"v":1,"type":"veterans.request","payload":{}})");
    ASSERT_EQ(first.size(), 1u);
    // Both requests find the store at revision 3 and get the same text, so a request is not held
    // to the rule of one snapshot per revision.
    EXPECT_EQ(second, first);
}

TEST_F(ProtocolTest, ASnapshotThatCannotBeWrittenLeavesTheRevisionUnsent) {
    publish_three_empty_revisions();
    stream.fail_sends_after(10, "connection reset");
    const Status sent = send_snapshot_if_changed(session, false);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "connection reset");
    // The revision may be recorded only after the write succeeds. Were it set to 3 beforehand, a
    // later unforced call would take the snapshot as delivered and skip it.
    EXPECT_EQ(session.last_snapshot_revision, 0u);
}

// ---- veterans.applied ----------------------------------------------------------------------------

struct AppliedCase {
    const char* name;
    std::string payload;
    std::optional<std::string> error;  // the protocol.error text, or none for silent acceptance
};

class AppliedCases : public ProtocolTest, public testing::WithParamInterface<AppliedCase> {};

// An accepted report gets no reply at all, while a faulty one gets a single protocol.error and the
// session goes on.
TEST_P(AppliedCases, AreCheckedThenIgnored) {
    const std::vector<std::string> replies =
        answer(R"({"v":1,"type":"veterans.applied","payload":)" + GetParam().payload + "}");
    if (GetParam().error) {
        EXPECT_EQ(replies, std::vector<std::string>{protocol_error(*GetParam().error)});
    } else {
        EXPECT_TRUE(replies.empty());
    }
}

// The numbers are passed as text so that a case can use values such as -1 that a u64 parameter
// could not carry. The extra text goes in before the closing brace and brings its own leading
// comma.
std::string applied(std::string_view revision, std::string_view total, std::string_view extra = {}) {
    return R"({"revision":)" + std::string(revision) + R"(,"parsed":3,"added":1,"updated":1,"removed":0,"total":)" +
           std::string(total) + std::string(extra) + "}";
}

// The total may be at most 1000000, inclusive, and the revision must be at least 1. A negative
// count already fails as a u64 while parsing, so it gets a different message from the range check.
// A null payload, which hello accepts, is an error here.
INSTANTIATE_TEST_SUITE_P(
    Protocol, AppliedCases,
    testing::Values(
        AppliedCase{"TotalAtTheLimit", applied("4", "1000000"), std::nullopt},
        AppliedCase{"LargestRevision", applied("18446744073709551615", "0"), std::nullopt},
        AppliedCase{"TotalAboveTheLimit", applied("4", "1000001"), std::string(VETERANS_APPLIED_OUT_OF_RANGE)},
        AppliedCase{"RevisionZero", applied("0", "3"), std::string(VETERANS_APPLIED_OUT_OF_RANGE)},
        AppliedCase{"SeventhMember", applied("4", "3", R"(,"skipped":0)"),
                    "unknown field `skipped`, expected one of `revision`, `parsed`, `added`, `updated`, "
                    "`removed`, `total`"},
        AppliedCase{"MissingMember", R"({"revision":4})", "missing field `parsed`"},
        AppliedCase{"NegativeCount", applied("4", "-1"), "invalid value: integer `-1`, expected u64"},
        AppliedCase{"NullPayload", "null", "invalid type: null, expected struct VeteransAppliedPayload"}),
    [](const testing::TestParamInfo<AppliedCase>& info) { return std::string(info.param.name); });

// ---- selection.plan ------------------------------------------------------------------------------

std::string plan_message(std::string_view payload) {
    return R"({"v":1,"type":"selection.plan","payload":)" + std::string(payload) + "}";
}

// A stream that records, at every send, what a probe says.
class ProbingStream final : public platform::ByteStream {
public:
    explicit ProbingStream(std::function<bool()> probe) : probe_(std::move(probe)) {}

    platform::ReceiveResult receive(std::span<char>) override { return {platform::ReceiveStatus::closed, 0, {}}; }
    Status set_receive_timeout(std::chrono::milliseconds) override { return {}; }
    Status send_pieces(std::span<const std::string_view>, std::chrono::milliseconds) override {
        probed_at_send.push_back(probe_());
        return {};
    }

    std::vector<bool> probed_at_send;

private:
    std::function<bool()> probe_;
};

constexpr std::string_view TRAINEE_PLAN = R"({"revision":5,"trainee":{"card_id":100101,"base_chara_id":1001}})";
// This plan and the next differ only in the source, which decides whether the rental capability is
// required.
constexpr std::string_view RENTAL_PLAN =
    R"({"revision":6,"parents":{"a":{"trained_chara_id":11,"owner_viewer_id":900,"source":"rental"}}})";
constexpr std::string_view EVENT_RENTAL_PLAN =
    R"({"revision":6,"parents":{"a":{"trained_chara_id":11,"owner_viewer_id":900,"source":"event_rental"}}})";

struct PlanRefusal {
    const char* name;
    std::string payload;
    std::string message;
};

class PlanRefusals : public ProtocolTest, public testing::WithParamInterface<PlanRefusal> {};

TEST_P(PlanRefusals, AreProtocolErrorsThatHandNothingOver) {
    offer_selection();
    EXPECT_EQ(answer(plan_message(GetParam().payload)), std::vector<std::string>{protocol_error(GetParam().message)});
    EXPECT_EQ(pumps, 0);
    ASSERT_TRUE(send_selection_status(session));
    EXPECT_TRUE(take_sent().empty());
}

// The envelope may be an array, but this payload may not. A plan needs at least one of its two
// parts, and a part given as null counts as present: the zero revision is what gets that case
// refused, not its null trainee.
INSTANTIATE_TEST_SUITE_P(
    Protocol, PlanRefusals,
    testing::Values(PlanRefusal{"ArrayPayload", R"([5,null])", std::string(SELECTION_PAYLOAD_NOT_OBJECT)},
                    PlanRefusal{"MissingPayload", "null", std::string(SELECTION_PAYLOAD_NOT_OBJECT)},
                    PlanRefusal{"NeitherPart", R"({"revision":5})", std::string(SELECTION_PAYLOAD_WITHOUT_PARTS)},
                    PlanRefusal{"RevisionZero", R"({"revision":0,"trainee":null})",
                                std::string(selection::REVISION_MUST_BE_POSITIVE)},
                    PlanRefusal{"UnknownMember", R"({"revision":5,"trainee":null,"extra":1})",
                                "unknown field `extra`, expected one of `revision`, `trainee`, `parents`"}),
    [](const testing::TestParamInfo<PlanRefusal>& info) { return std::string(info.param.name); });

struct GateCase {
    const char* name;
    std::vector<std::atomic<bool> host::ProcessFlags::*> flags;
    std::string plan;
    // Compared as JSON text, so the order of the names is checked too.
    std::string refused;  // the unavailable_capabilities array
};

class GateCases : public ProtocolTest, public testing::WithParamInterface<GateCase> {};

TEST_P(GateCases, RefuseWhatIsNotOfferedAndApplyNothing) {
    for (auto flag : GetParam().flags) host::write_flag(flags.*flag, true);
    const std::vector<std::string> replies = answer(plan_message(GetParam().plan));
    ASSERT_EQ(replies.size(), 1u);
    const Json reply = Json::parse(replies[0]);
    EXPECT_EQ(reply["type"], "selection.status");
    EXPECT_EQ(reply["payload"]["state"], "incompatible");
    EXPECT_EQ(reply["payload"]["reason"], "capability_unavailable");
    EXPECT_EQ(write_json(reply["payload"]["unavailable_capabilities"]), GetParam().refused);
    EXPECT_EQ(pumps, 0);
    ASSERT_TRUE(send_selection_status(session));
    EXPECT_TRUE(take_sent().empty()) << "the coordinator was not handed the plan";
    EXPECT_FALSE(coordinator.trainee().lock().pending());
    EXPECT_FALSE(coordinator.parents().lock().pending());
}

// Only the capabilities that the plan uses and the session lacks are listed. The first case lacks
// just the trainee resolver, so one name comes back. A rental parent needs two capabilities, the
// general one and the rental one: with the core flags set only the second is refused, and with no
// flags both are.
INSTANTIATE_TEST_SUITE_P(
    Protocol, GateCases,
    testing::Values(
        GateCase{"TraineeResolverNotReady",
                 {&F::parent_resolver_ready, &F::core_pumps_ready, &F::succession_show_ready,
                  &F::succession_hide_ready},
                 std::string(TRAINEE_PLAN), R"(["selection.trainee.v1"])"},
        GateCase{"NoSelectionAtAll", {},
                 R"({"revision":5,"trainee":{"card_id":100101,"base_chara_id":1001},)"
                 R"("parents":{"a_trained_chara_id":3}})",
                 R"(["selection.trainee.v1","selection.parents.v1"])"},
        GateCase{"RentalFieldsMissing", CORE_SELECTION, std::string(RENTAL_PLAN), R"(["selection.parents.rental.v1"])"},
        GateCase{"RentalWithoutParents", {}, std::string(RENTAL_PLAN),
                 R"(["selection.parents.v1","selection.parents.rental.v1"])"}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, AnOfferedPlanIsHandedOverAndLogged) {
    offer_selection();
    EXPECT_TRUE(answer(plan_message(TRAINEE_PLAN)).empty()) << "its reports follow at the next poll";
    // The hand-over asks for exactly one pump.
    EXPECT_EQ(pumps, 1);
    // The lock is a temporary that is released at the end of this statement, so the pending
    // selection is kept in a local copy for the checks below.
    const auto pending = coordinator.trainee().lock().pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->card_id, 100101);
    EXPECT_TRUE(FakeHost::instance().logged(
        "[corvantile] selection plan received: revision=5; trainee=true; parents=false; parent_targets=parents=false"));
}

TEST_F(ProtocolTest, EventRentalParentsPassTheGateWithoutTheRentalCapability) {
    offer_selection();
    EXPECT_TRUE(answer(plan_message(EVENT_RENTAL_PLAN)).empty());
    ASSERT_TRUE(send_selection_status(session));
    const std::vector<std::string> reports = take_sent();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Json::parse(reports[0])["payload"]["reason"], "event_rental_parent_selection_disabled");
}

// No flag is set in this test. A null trainee withdraws the selection, and its cleared report is
// written during the dispatch itself, without a flush. The log shows trainee=false because the
// member is present but null.
TEST_F(ProtocolTest, AWithdrawalNeedsNoCapabilityAndIsReportedAtOnce) {
    EXPECT_EQ(answer(plan_message(R"({"revision":7,"trainee":null})")),
              std::vector<std::string>{R"({"payload":{"base_chara_id":null,"card_id":null,"revision":7,)"
                                       R"("state":"cleared","target":"trainee"},"type":"selection.status","v":1})"});
    EXPECT_TRUE(FakeHost::instance().logged("[corvantile] selection plan received: revision=7; trainee=false; "
                                            "parents=false; parent_targets=parents=false"));
}

TEST_F(ProtocolTest, AWithdrawalIsAnsweredAfterTheGateIsReleased) {
    offer_selection();
    ProbingStream probe([this] { return gate_free(); });
    BridgeSession probed(probe, context);
    const std::string message = plan_message(R"({"revision":7,"trainee":null,"parents":{}})");
    EXPECT_TRUE(dispatch_frame(probed, Frame{Opcode::text, message, message.size() + 6}));
    EXPECT_EQ(probe.probed_at_send, (std::vector<bool>{true, true}));  // the trainee clear, then the parents clear
    EXPECT_TRUE(FakeHost::instance().logged("[corvantile] selection trainee: revision=7; state=cleared"));

    stream.fail_sends_after(0, "connection reset");
    const Result<Dispatch> failed = receive(plan_message(R"({"revision":8,"trainee":null})"));
    EXPECT_EQ(failed ? "" : failed.error(), "connection reset");
    EXPECT_TRUE(gate_free()) << "a failed answer leaves the gate free";
}

TEST_F(ProtocolTest, SelectionStatusIsLoggedAndSentUntilTheFirstSendFailure) {
    offer_selection();
    for (const std::string_view plan :
         {R"({"revision":5,"trainee":{"card_id":100101,"base_chara_id":1001}})",
          R"({"revision":4,"trainee":{"card_id":100101,"base_chara_id":1001}})",
          R"({"revision":3,"trainee":{"card_id":100101,"base_chara_id":1001}})", R"({"revision":2,"parents":{"a_trained_chara_id":7}})",
          R"({"revision":1,"parents":{"a_trained_chara_id":7}})"}) {
        EXPECT_TRUE(answer(plan_message(plan)).empty());
    }
    const std::string first =
        R"({"payload":{"base_chara_id":1001,"card_id":100101,"reason":"stale_revision","revision":4,"state":"error","target":"trainee"},"type":"selection.status","v":1})";
    stream.fail_sends_after(stream.sent().size() + (first.size() < 126 ? 2 : 4) + first.size(), "connection reset");
    const Status sent = send_selection_status(session);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "connection reset");
    EXPECT_EQ(take_sent(), std::vector<std::string>{first});
    EXPECT_TRUE(FakeHost::instance().logged("[corvantile] selection trainee: revision=4; state=error; reason=stale_revision"));

    // The second trainee report was taken for the failed send and is lost; the parents outbox was
    // not reached and keeps its report for the next session.
    testkit::MemoryStream next_stream;
    BridgeSession next(next_stream, context);
    EXPECT_TRUE(send_selection_status(next));
    EXPECT_EQ(next_stream.sent().substr(next_stream.sent().find('{')),
              R"({"payload":{"parent_a_trained_chara_id":7,"parent_b_trained_chara_id":null,"parents":{"a":{"owner_viewer_id":null,"source":"owned","trained_chara_id":7},"b":null},"reason":"stale_revision","revision":1,"state":"error","target":"parents"},"type":"selection.status","v":1})");
    EXPECT_TRUE(FakeHost::instance().logged("[corvantile] selection parents: revision=1; state=error; reason=stale_revision"));
}

TEST_F(ProtocolTest, SendsObservationsOnlyWhenTheyChanged) {
    EXPECT_TRUE(send_observed_if_changed(session, true));
    EXPECT_TRUE(take_sent().empty()) << "nothing observed yet: nothing to send, even when forced";

    const std::int32_t cards[] = {100201, 0, 100101, -3, 100201};
    coordinator.observed().observe_trainee(100101, cards);
    EXPECT_TRUE(send_observed_if_changed(session, false));
    const std::string first =
        R"({"payload":{"owned_trainee_card_ids":[100101,100201],"revision":1,"trainee":{"base_chara_id":1001,"card_id":100101}},"type":"selection.observed","v":1})";
    EXPECT_EQ(take_sent(), std::vector<std::string>{first});
    EXPECT_EQ(session.last_observed_sequence, 1u);

    const std::int32_t same_cards[] = {100101, 100201};
    coordinator.observed().observe_trainee(100101, same_cards);  // no change: no new sequence
    EXPECT_TRUE(send_observed_if_changed(session, false));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(send_observed_if_changed(session, true));
    EXPECT_EQ(take_sent(), std::vector<std::string>{first});

    coordinator.observed().observe_parents(selection::ObservedParents{
        selection::ParentTarget{7, std::nullopt, selection::ParentSource::Owned},
        selection::ParentTarget{9, 42, selection::ParentSource::Rental}});
    EXPECT_TRUE(send_observed_if_changed(session, false));
    EXPECT_EQ(take_sent(),
              std::vector<std::string>{
                  R"({"payload":{"owned_trainee_card_ids":[100101,100201],"parents":{"a":{"owner_viewer_id":null,"source":"owned","trained_chara_id":7},"a_trained_chara_id":7,"b":{"owner_viewer_id":42,"source":"rental","trained_chara_id":9},"b_trained_chara_id":9},"revision":2,"trainee":{"base_chara_id":1001,"card_id":100101}},"type":"selection.observed","v":1})"});

    stream.fail_sends_after(stream.sent().size(), "connection reset");
    coordinator.observed().observe_parents(selection::ObservedParents{});
    EXPECT_FALSE(send_observed_if_changed(session, false));
    EXPECT_EQ(session.last_observed_sequence, 2u) << "the marker moves only with a successful send";
}

TEST_F(ProtocolTest, SendsTheScreenStateWhenUnknownChangedOrForced) {
    EXPECT_TRUE(send_screen_if_changed(session, false));  // unknown yet
    screen_shown = true;
    EXPECT_TRUE(send_screen_if_changed(session, false));  // changed
    EXPECT_TRUE(send_screen_if_changed(session, false));  // unchanged: nothing
    EXPECT_TRUE(send_screen_if_changed(session, true));
    EXPECT_EQ(take_sent(), (std::vector<std::string>{R"({"payload":{"active":false},"type":"selection.screen","v":1})",
                                                     R"({"payload":{"active":true},"type":"selection.screen","v":1})",
                                                     R"({"payload":{"active":true},"type":"selection.screen","v":1})"}));
    EXPECT_EQ(session.last_screen_state, true);

    stream.fail_sends_after(stream.sent().size(), "connection reset");
    screen_shown = false;
    EXPECT_FALSE(send_screen_if_changed(session, false));
    EXPECT_EQ(session.last_screen_state, true) << "the state moves only with a successful send";

    selection::SelectionCoordinator unlinked;
    const BridgeContext unlinked_context{store, unlinked, flags, gate, tickets};
    testkit::MemoryStream unlinked_stream;
    BridgeSession unlinked_session(unlinked_stream, unlinked_context);
    EXPECT_TRUE(send_screen_if_changed(unlinked_session, false));
    EXPECT_EQ(unlinked_session.last_screen_state, false);
}

TEST_F(ProtocolTest, ThePlanIsHandedOverInsideTheSessionGate) {
    offer_selection();
    bool gate_held_during_pump = false;
    // The pump request runs on this thread inside the hand-over.
    coordinator.link_game({[&] { gate_held_during_pump = !gate_free(); }, [] { return false; }});
    answer(plan_message(TRAINEE_PLAN));
    EXPECT_TRUE(gate_held_during_pump);
}

}  // namespace
}  // namespace corvantile::bridge
