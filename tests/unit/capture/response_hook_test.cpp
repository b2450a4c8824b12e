#include "capture/response_hook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "il2cpp/exports.h"
#include "support/json_record.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/msgpack_from_json.h"
#include "testkit/msgpack_writer.h"

namespace corvantile::capture {
namespace {

using Json = nlohmann::json;
using testkit::FakeHost;
using testkit::MsgpackWriter;

const Json RENTAL_DATA = {{"succession_trained_chara_array", {{{"trained_chara_id", 11}, {"viewer_id", 900}}}},
                          {"summary_user_info_array", {{{"viewer_id", 900}, {"name", "Aoi"}}}}};
const Json EVENT_RENTAL_DATA = {
    {"succession_trained_chara_array", {{{"trained_chara_id", 21}, {"owner_viewer_id", 901}}}}};
const std::string RENTAL_TEXT =
    R"([{"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_owner_name":"Aoi",)"
    R"("_corvantile_owner_viewer_id":900,"_corvantile_source":"rental","trained_chara_id":11,"viewer_id":900}])";
const std::string EVENT_RENTAL_TEXT =
    R"([{"_corvantile_event_rental":true,"_corvantile_guest":true,"_corvantile_owner_viewer_id":901,)"
    R"("_corvantile_source":"event_rental","owner_viewer_id":901,"trained_chara_id":21}])";

std::string text_of(const store::SharedText& text) { return text ? *text : std::string("<absent>"); }

class ResponseExaminationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().clear_logs();
    }

    void examine(const std::vector<std::uint8_t>& bytes, bool succession_step_shown = false) {
        examine_response(bytes, succession_step_shown, store, owners);
    }
    void examine(const Json& response, bool succession_step_shown = false) {
        examine(testkit::msgpack_from_json(response), succession_step_shown);
    }

    store::SnapshotStore store;
    RentalOwnerIndex owners;
};

TEST_F(ResponseExaminationTest, BothKindsOfGuestsArePublishedTogetherAndTheRentalOwnersIndexed) {
    examine(Json{{"data_headers", {{"result_code", 1}}},
                 {"data",
                  {{"succession_trained_chara_data", RENTAL_DATA},
                   {"event_succession_trained_chara_data", EVENT_RENTAL_DATA}}}});
    const store::Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.rental_guests), RENTAL_TEXT);
    EXPECT_EQ(text_of(snapshot.event_rental_guests), EVENT_RENTAL_TEXT);
    EXPECT_EQ(snapshot.revision, 1u);
    EXPECT_EQ(owners.owners_of(11), RentalOwnerIndex::Owners{900});
    EXPECT_EQ(owners.owners_of(21), std::nullopt);
    EXPECT_TRUE(FakeHost::instance().logs().empty());
}

TEST_F(ResponseExaminationTest, AResponseWithOneKindOfGuestsKeepsTheOtherKindAsItWas) {
    examine(Json{{"data", {{"event_succession_trained_chara_data", EVENT_RENTAL_DATA}}}});
    examine(Json{{"data", {{"succession_trained_chara_data", RENTAL_DATA}}}});
    const store::Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.rental_guests), RENTAL_TEXT);
    EXPECT_EQ(text_of(snapshot.event_rental_guests), EVENT_RENTAL_TEXT);
}

TEST_F(ResponseExaminationTest, GuestsAreNotCapturedWhileTheSuccessionScreenIsShown) {
    const Json response = {{"data", {{"succession_trained_chara_data", RENTAL_DATA}}}};
    examine(response, true);
    EXPECT_EQ(store.read_snapshot().revision, 0u);
    EXPECT_EQ(owners.owners_of(11), std::nullopt);
    examine(response, false);
    EXPECT_EQ(text_of(store.read_snapshot().rental_guests), RENTAL_TEXT);
}

TEST_F(ResponseExaminationTest, FavoriteArraysArePublishedAsTheyCome) {
    MsgpackWriter bytes;
    bytes.map(1).string("data").map(1).string("trained_chara_favorite_array").array(2);
    bytes.map(3).string("trained_chara_id").integer(7).string("memo").string("memo").integer(5).integer(1);
    bytes.map(2).string("trained_chara_id").integer(8).string("memo").string("\xFF\x01");
    // Favourites do not depend on the succession screen.
    examine(bytes.bytes(), true);
    const store::Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.favorites),
              R"([{"memo":"memo","trained_chara_id":7},{"memo":"[255, 1]","trained_chara_id":8}])");
    EXPECT_EQ(text_of(snapshot.veterans), "[]");
    EXPECT_FALSE(snapshot.rental_guests);
    EXPECT_TRUE(FakeHost::instance().logs().empty());
}

TEST_F(ResponseExaminationTest, AResponseWithBothMarkersRunsBothBranches) {
    examine(Json{{"data",
                  {{"succession_trained_chara_data", RENTAL_DATA},
                   {"trained_chara_favorite_array", {{{"trained_chara_id", 7}, {"icon_type", 1}}}}}}});
    const store::Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.rental_guests), RENTAL_TEXT);
    EXPECT_EQ(text_of(snapshot.favorites), R"([{"icon_type":1,"trained_chara_id":7}])");
    EXPECT_EQ(snapshot.revision, 2u);
}

TEST_F(ResponseExaminationTest, ABranchOfAnUnexpectedShapeEndsOnlyThatBranch) {
    examine(Json{{"data",
                  {{"succession_trained_chara_data", {{"succession_trained_chara_array", "not an array"}}},
                   {"trained_chara_favorite_array", Json::array({1, "two"})}}}});
    EXPECT_EQ(text_of(store.read_snapshot().favorites), R"([1,"two"])");
    EXPECT_FALSE(store.read_snapshot().rental_guests);

    examine(Json{{"data",
                  {{"succession_trained_chara_data", RENTAL_DATA},
                   {"trained_chara_favorite_array", {{"trained_chara_id", 7}}}}}});
    EXPECT_EQ(text_of(store.read_snapshot().rental_guests), RENTAL_TEXT);
    EXPECT_EQ(text_of(store.read_snapshot().favorites), R"([1,"two"])");
}

TEST_F(ResponseExaminationTest, ResponsesThatCannotBeCapturedLeaveNoTrace) {
    // Each holds a marker's text but nothing that can be captured.
    MsgpackWriter truncated;
    truncated.map(1).string("data").map(1).string("trained_chara_favorite_array").array(3).integer(1);
    MsgpackWriter not_msgpack;
    not_msgpack.raw("\xC1trained_chara_favorite_array succession_trained_chara_array").raw(std::string(1, '\0'));
    MsgpackWriter integer_key;
    integer_key.map(1).integer(1).map(1).string("trained_chara_favorite_array").array(0);
    const std::vector<std::uint8_t> cases[] = {
        truncated.bytes(),
        testkit::msgpack_from_json(Json{{"payload", {{"succession_trained_chara_data", RENTAL_DATA}}}}),
        testkit::msgpack_from_json(Json{{"payload", {{"trained_chara_favorite_array", Json::array()}}}}),
        testkit::msgpack_from_json(
            Json{{"data", Json::array({"trained_chara_favorite_array", "succession_trained_chara_array"})}}),
        testkit::msgpack_from_json(Json::array({Json{{"data", {{"succession_trained_chara_data", RENTAL_DATA}}}}})),
        integer_key.bytes(),
        {0xA5, 't', 'r', 'a', 'i', 'n'},
        {},
    };
    owners.replace({{77, {5}}});
    for (const std::vector<std::uint8_t>& bytes : cases) examine(bytes);
    EXPECT_EQ(store.read_snapshot().revision, 0u);
    EXPECT_EQ(owners.owners_of(77), RentalOwnerIndex::Owners{5});
    EXPECT_TRUE(FakeHost::instance().logs().empty());
}

TEST_F(ResponseExaminationTest, NothingIsDecodedWithoutAMarker) {
    // Valid guest data under another name is not even looked at.
    Json data = RENTAL_DATA;
    data["succession_trained_chara_list"] = data["succession_trained_chara_array"];
    data.erase("succession_trained_chara_array");
    examine(Json{{"data", {{"succession_trained_chara_data", data}}}});
    EXPECT_EQ(store.read_snapshot().revision, 0u);
}

// ---- the hook in the game -----------------------------------------------------------------------

// A fresh game whose DecompressResponse has the given pieces.
struct ResponseScene {
    explicit ResponseScene(testkit::FakeResponsePieces pieces = {}) : game(runtime), responses(game, pieces) {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
    }
    host::StepResult install() {
        if (!testkit::bind_runtime_tables()) return host::StepResult::failed("tables not bound");
        return install_response_hook();
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeGameResponses responses;
};

TEST(ResponseHookInstall, HooksTheMethodStaticOrNotAndIsReady) {
    {
        ResponseScene scene;
        const host::StepResult installed = scene.install();
        EXPECT_EQ(installed.text, "hooked Gallop.HttpHelper.DecompressResponse (static=true)");
        EXPECT_TRUE(installed.is_ready());
    }
    {
        ResponseScene scene(testkit::FakeResponsePieces{.decompress_response_static = false});
        const host::StepResult installed = scene.install();
        EXPECT_EQ(installed.text, "hooked Gallop.HttpHelper.DecompressResponse (static=false)");
        EXPECT_TRUE(installed.is_ready());
    }
    FakeHost::instance().reset();
}

TEST(ResponseHookInstall, EachMissingPieceHasItsTextAndFailsTheStep) {
    struct Case {
        testkit::FakeResponsePieces pieces;
        std::function<void(ResponseScene&)> damage;
        std::string text;
    };
    auto redeclare = [](ResponseScene& s, std::vector<testkit::TypeRef> parameters, void* code) {
        s.runtime.remove_method(s.responses.http_helper, "DecompressResponse");
        s.runtime.edit(s.responses.http_helper).static_method("DecompressResponse", std::move(parameters), code);
    };
    void* code = reinterpret_cast<void*>(&decompress_response_detour);  // never called
    const Case cases[] = {
        {{}, [](ResponseScene& s) { s.runtime.remove_class(s.responses.http_helper); }, "Gallop.HttpHelper missing"},
        {{.http_helper = false}, [](ResponseScene&) {}, "Gallop.HttpHelper missing"},
        {{.decompress_response = false}, [](ResponseScene&) {}, "Gallop.HttpHelper.DecompressResponse(1) missing"},
        {{},
         [&](ResponseScene& s) {
             redeclare(s, {s.runtime.array_class(s.runtime.system.byte), s.runtime.system.int32}, code);
         },
         "Gallop.HttpHelper.DecompressResponse(1) missing"},
        {{},
         [&](ResponseScene& s) { redeclare(s, {s.runtime.array_class(s.runtime.system.sbyte)}, code); },
         R"(DecompressResponse signature mismatch: ["System.SByte[]"])"},
        {{},
         [&](ResponseScene& s) { redeclare(s, {s.runtime.system.byte}, code); },
         R"(DecompressResponse signature mismatch: ["System.Byte"])"},
        {{},
         [&](ResponseScene& s) { redeclare(s, {s.runtime.array_class(s.runtime.system.byte)}, nullptr); },
         "DecompressResponse code missing"},
        {{},
         [](ResponseScene&) { FakeHost::instance().reject_hooks = true; },
         "response hook failed: host interceptor rejected hook"},
        {{},
         [](ResponseScene&) { FakeHost::instance().instance_available = false; },
         "response hook failed: host instance unavailable"},
    };
    for (const Case& c : cases) {
        ResponseScene scene(c.pieces);
        c.damage(scene);
        const host::StepResult installed = scene.install();
        EXPECT_EQ(installed.text, c.text);
        EXPECT_EQ(installed.state, host::StepResult::State::failed) << c.text;
    }
    FakeHost::instance().reset();
}

TEST(ResponseHookInstall, WithoutTheGameImageNothingIsLookedUp) {
    testkit::FakeRuntime runtime;
    runtime.add_image("Other.dll");
    FakeHost::instance().reset();
    ASSERT_TRUE(testkit::bind_runtime_tables());
    const host::StepResult installed = install_response_hook();
    EXPECT_EQ(installed.text, "game image missing");
    EXPECT_EQ(installed.state, host::StepResult::State::failed);
    EXPECT_EQ(runtime.calls("il2cpp_class_from_name"), 0u);
}

class ResponseHookTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(scene.install().text, "hooked Gallop.HttpHelper.DecompressResponse (static=true)"); }
    void TearDown() override {
        game::succession_screen().hidden();
        FakeHost::instance().reset();
    }

    std::uint64_t revision() const { return store::snapshot_store().read_snapshot().revision; }

    // A response of exactly `size` bytes whose favourite array holds one marker with the memo `memo`:
    // a map with the data first and a binary filler after it.
    il2cpp::Array* favorite_response_of_size(std::size_t size, std::string_view memo) {
        MsgpackWriter head;
        head.map(2).string("data").map(1).string("trained_chara_favorite_array").array(1);
        head.map(2).string("memo").string(memo).string("trained_chara_id").integer(7);
        head.string("filler");
        const std::size_t filler = size - head.bytes().size() - 5;  // after the bin 32 header's five bytes
        head.binary_header(filler, testkit::MsgpackWidth::bits32);
        il2cpp::Array* array = runtime().new_array(runtime().system.byte, size);
        auto* bytes = static_cast<std::uint8_t*>(runtime().element_address(array, 0));
        std::memcpy(bytes, head.bytes().data(), head.bytes().size());
        std::memset(bytes + head.bytes().size(), 'x', filler);
        return array;
    }

    testkit::FakeRuntime& runtime() { return scene.runtime; }

    ResponseScene scene;
};

TEST_F(ResponseHookTest, TheGameDecompressesFirstAndGetsItsOwnResultBack) {
    const std::vector<std::uint8_t> bytes =
        testkit::msgpack_from_json(Json{{"data", {{"event_succession_trained_chara_data", EVENT_RENTAL_DATA}}}});
    il2cpp::Array* compressed = scene.responses.new_byte_array(bytes);
    il2cpp::Array* received = scene.responses.receive_response(compressed);

    ASSERT_EQ(scene.responses.decompress_calls.size(), 1u);
    const testkit::FakeGameResponses::DecompressCall& call = scene.responses.decompress_calls[0];
    EXPECT_EQ(call.compressed, compressed);
    EXPECT_EQ(call.method, runtime().method(scene.responses.http_helper, "DecompressResponse", 1));
    EXPECT_EQ(received, call.decompressed);
    EXPECT_EQ(text_of(store::snapshot_store().read_snapshot().event_rental_guests), EVENT_RENTAL_TEXT);

    // The game's own answer comes back even when it is null.
    EXPECT_EQ(scene.responses.receive_response(nullptr), nullptr);
    EXPECT_EQ(scene.responses.decompress_calls.size(), 2u);
}

TEST_F(ResponseHookTest, WithoutATrampolineTheHookAnswersNullAndCallsNothing) {
    const auto trampoline = decompress_response_hook.replace_original(nullptr);
    EXPECT_EQ(scene.responses.receive_response(std::vector<std::uint8_t>{0x90}), nullptr);
    EXPECT_TRUE(scene.responses.decompress_calls.empty());
    decompress_response_hook.replace_original(trampoline);
}

TEST_F(ResponseHookTest, GuestsWaitUntilTheSuccessionScreenIsHidden) {
    const std::vector<std::uint8_t> bytes =
        testkit::msgpack_from_json(Json{{"data",
                                         {{"event_succession_trained_chara_data",
                                           {{"succession_trained_chara_array", {{{"trained_chara_id", 31}}}}}}}}});
    il2cpp::Object* step = runtime().new_object(runtime().system.object);
    game::succession_screen().shown(step);
    const std::uint64_t before = revision();
    scene.responses.receive_response(bytes);
    EXPECT_EQ(revision(), before);

    game::succession_screen().hidden();
    scene.responses.receive_response(bytes);
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(parse_json(text_of(store::snapshot_store().read_snapshot().event_rental_guests))
                  .value()
                  .at(0)
                  .at("trained_chara_id"),
              31);
}

TEST_F(ResponseHookTest, ResponsesOfUpTo50MiBAreExamined) {
    const std::uint64_t before = revision();
    il2cpp::Array* too_large = favorite_response_of_size(52'428'801, "too large");
    ASSERT_EQ(testkit::FakeRuntime::array_length(too_large), 52'428'801u);
    scene.responses.receive_response(too_large);
    EXPECT_EQ(revision(), before);

    il2cpp::Array* largest = favorite_response_of_size(52'428'800, "largest");
    ASSERT_EQ(testkit::FakeRuntime::array_length(largest), 52'428'800u);
    scene.responses.receive_response(largest);
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(text_of(store::snapshot_store().read_snapshot().favorites),
              R"([{"memo":"largest","trained_chara_id":7}])");
}

}  // namespace
}  // namespace corvantile::capture
