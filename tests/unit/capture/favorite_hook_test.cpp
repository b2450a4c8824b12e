#include "capture/favorite_hook.h"
#include "il2cpp/obscured.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "il2cpp/exports.h"
#include "support/json_record.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

namespace corvantile::capture {
namespace {

using Json = nlohmann::json;
using testkit::FakeHost;
using testkit::FavoriteMarker;

// Parses the reduced text again so that the cases compare values rather than spelling; a refused
// reduction stays nullopt.
std::optional<Json> reduced(const Json& serialized) {
    const std::optional<std::string> text = reduce_favorite_markers(serialized);
    if (!text) return std::nullopt;
    return parse_json(*text).value();
}

TEST(FavoriteReduction, EachMarkerKeepsItsIdIconAndMemoUnderTheirFirstPresentNames) {
    struct Case {
        Json marker;
        Json record;
    };
    // The first name that is present decides, even when its value is unusable: icon_type "x"
    // beside favorite_type 3 gives icon 0, not 3, and memo 5 beside Memo "hi" gives an empty memo.
    // Fractions and integers too large for the icon also become 0, whereas a bad id is not
    // replaced by a default.
    const Case cases[] = {
        {{{"trained_chara_id", 7}, {"icon_type", 2}, {"memo", "best"}, {"extra", true}},
         {{"icon_type", 2}, {"memo", "best"}, {"trained_chara_id", 7}}},
        {{{"TrainedCharaId", 8}}, {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 8}}},
        {{{"trained_chara_id", 7}, {"TrainedCharaId", 8}, {"trainedCharaId", 9}},
         {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 7}}},
        {{{"trainedCharaId", -9}}, {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", -9}}},
        {{{"trained_chara_id", 1}, {"favorite_type", 3}}, {{"icon_type", 3}, {"memo", ""}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 1}, {"icon_type", "x"}, {"favorite_type", 3}},
         {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 1}, {"Type", 4}, {"type", 5}},
         {{"icon_type", 4}, {"memo", ""}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 1}, {"type", 1.5}}, {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 1}, {"type", 18446744073709551615ull}},
         {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 1}, {"Memo", "hi"}}, {{"icon_type", 0}, {"memo", "hi"}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 1}, {"memo", 5}, {"Memo", "hi"}},
         {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 1}}},
        {{{"trained_chara_id", 9223372036854775807LL}},
         {{"icon_type", 0}, {"memo", ""}, {"trained_chara_id", 9223372036854775807LL}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reduced(Json::array({c.marker})), Json::array({c.record})) << c.marker.dump();
    }
}

TEST(FavoriteReduction, OneMarkerWithoutAUsableIdSpoilsTheWholeArray) {
    const Json complete = {{"trained_chara_id", 1}, {"icon_type", 1}, {"memo", "a"}};
    // The null under trained_chara_id hides the usable TrainedCharaId 2. The value 1.0 is a float
    // and is not converted, and 9223372036854775808 is one above the largest signed 64-bit
    // integer, which is still accepted as an id.
    const Json spoilers[] = {
        Json{{"icon_type", 1}, {"memo", "a"}},
        Json{{"trained_chara_id", "1"}},
        Json{{"trained_chara_id", nullptr}, {"TrainedCharaId", 2}},
        Json{{"trained_chara_id", 1.0}},
        Json{{"trained_chara_id", 9223372036854775808ull}},
    };
    for (const Json& spoiler : spoilers) {
        // The spoiler stands between two complete markers, so a result holding just the good ones
        // would fail here.
        EXPECT_EQ(reduce_favorite_markers(Json::array({complete, spoiler, complete})), std::nullopt) << spoiler.dump();
    }
}

TEST(FavoriteReduction, ElementsThatAreNotObjectsArePassedOver) {
    // Null, a number, a string and a nested array are skipped, so five elements give one record.
    // An object without an id is treated differently: it refuses the array.
    EXPECT_EQ(reduce_favorite_markers(Json::array({nullptr, 5, "x", Json::array(), {{"trained_chara_id", 2}}})),
              R"([{"icon_type":0,"memo":"","trained_chara_id":2}])");
    // An empty array is a valid list of no markers and gives text, while a root of another type
    // gives nullopt.
    EXPECT_EQ(reduce_favorite_markers(Json::array()), "[]");
    EXPECT_EQ(reduce_favorite_markers(Json::object()), std::nullopt);
    EXPECT_EQ(reduce_favorite_markers(nullptr), std::nullopt);
}

class FavoriteHookTest : public ::testing::Test {
public:
    // TEST_F needs a default constructor, which the default argument provides.
    explicit FavoriteHookTest(testkit::FakeResponsePieces pieces = {}) : game(runtime), responses(game, pieces) {}

    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // unbound tables.
        ASSERT_TRUE(testkit::bind_runtime_tables());
        api = il2cpp::optional_api();
    }

    // Ids count from 1 and icons cycle through 0 to 3: index 11 gives id 12, icon 3 and "memo 11".
    std::vector<FavoriteMarker> markers(std::size_t count) {
        std::vector<FavoriteMarker> result;
        for (std::size_t i = 0; i < count; ++i) {
            result.push_back(
                {static_cast<std::int32_t>(i + 1), static_cast<std::int32_t>(i % 4), "memo " + std::to_string(i)});
        }
        return result;
    }

    // "<absent>" means that nothing was published, which differs from a published empty list,
    // "[]".
    std::string favorites_text() const {
        const store::Snapshot snapshot = store.read_snapshot();
        return snapshot.favorites ? *snapshot.favorites : "<absent>";
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeGameResponses responses;
    const il2cpp::Il2CppApi required = runtime.required_table();
    il2cpp::OptionalIl2CppApi api;
    EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    ManagedObjectSerializer serializer{{required, api}, enums, decoders};
    store::SnapshotStore store;
    FavoriteCapture capture{api, serializer, store};
};

TEST_F(FavoriteHookTest, InstallHooksTheMethodAndTheHookRunsTheGameFirst) {
    const host::StepResult installed = install_favorite_hook();
    ASSERT_EQ(installed.text, "hooked WorkTrainedCharaData.UpdateFavoriteData(TrainedCharaFavorite[])");
    EXPECT_TRUE(installed.is_ready());
    il2cpp::Array* favorites = runtime.new_array(responses.trained_chara_favorite, 9000);
    const il2cpp::Method* method = runtime.method(game.work_trained_chara_data, "UpdateFavoriteData", 1);

    // Oversized and null arrays reach the game and are not captured.
    responses.update_favorites(favorites);
    responses.update_favorites(nullptr);
    ASSERT_EQ(responses.update_favorite_calls.size(), 2u);
    EXPECT_EQ(responses.update_favorite_calls[0].work_data, game.work_trained_chara_data_instance);
    EXPECT_EQ(responses.update_favorite_calls[0].favorites, favorites);
    EXPECT_EQ(responses.update_favorite_calls[0].method, method);
    EXPECT_EQ(responses.update_favorite_calls[1].favorites, nullptr);
    EXPECT_TRUE(FakeHost::instance().logs().empty());
}

TEST_F(FavoriteHookTest, MarkersArePublishedReducedAndCountedByTheArrayLength) {
    std::vector<FavoriteMarker> twelve = markers(12);
    il2cpp::Array* favorites = responses.new_favorites(twelve);
    capture.capture(favorites);
    EXPECT_EQ(FakeHost::instance().log_messages(), std::vector<std::string>{"[favorite] captured 12 marker records"});
    const Json published = parse_json(favorites_text()).value();
    ASSERT_EQ(published.size(), 12u);
    EXPECT_EQ(published[11], (Json{{"icon_type", 3}, {"memo", "memo 11"}, {"trained_chara_id", 12}}));

    // The count is the array's length, not the number of records: null elements give none.
    FakeHost::instance().clear_logs();
    il2cpp::Array* with_gaps = runtime.new_array(responses.trained_chara_favorite, 3);
    // Slots 0 and 2 stay null. The log therefore says 3 while one record is published, and that
    // record replaces the earlier twelve instead of joining them.
    runtime.set_element(with_gaps, 1, runtime.get_element<il2cpp::Object*>(favorites, 0));
    capture.capture(with_gaps);
    EXPECT_EQ(FakeHost::instance().log_messages(), std::vector<std::string>{"[favorite] captured 3 marker records"});
    EXPECT_EQ(favorites_text(), R"([{"icon_type":0,"memo":"memo 0","trained_chara_id":1}])");
}

TEST_F(FavoriteHookTest, ArraysOfUpTo8192MarkersAreCaptured) {
    // The oversized array goes first, while the store is still empty, so "<absent>" proves that it
    // published nothing, not even a shortened list.
    capture.capture(responses.new_favorites(markers(8193)));
    EXPECT_TRUE(FakeHost::instance().logs().empty());
    EXPECT_EQ(favorites_text(), "<absent>");

    capture.capture(responses.new_favorites(markers(8192)));
    EXPECT_EQ(FakeHost::instance().log_messages(), std::vector<std::string>{"[favorite] captured 8192 marker records"});
    EXPECT_EQ(parse_json(favorites_text()).value().size(), 8192u);
}

TEST_F(FavoriteHookTest, AMarkerWithoutAnIdFailsTheCaptureAndKeepsThePublishedMarkers) {
    // Publishes a good list first, so that there is an earlier text for the failed capture to
    // leave in place.
    capture.capture(responses.new_favorites(markers(2)));
    const std::string before = favorites_text();
    FakeHost::instance().clear_logs();

    il2cpp::Class* nameless = runtime.add_class(game.image, "Gallop", "TrainedCharaFavoriteWithoutId")
                                  .field("icon_type", runtime.system.int32);
    il2cpp::Array* favorites = responses.new_favorites(markers(3));
    // This element has an icon but none of the id names, so the reduction refuses all three
    // markers, including its two complete neighbours.
    runtime.set_element(favorites, 1, runtime.new_object(nameless));
    capture.capture(favorites);
    EXPECT_EQ(FakeHost::instance().log_messages(),
              std::vector<std::string>{"[favorite] managed favorite serialization failed"});
    EXPECT_EQ(favorites_text(), before);
}

TEST_F(FavoriteHookTest, MarkersWithTheOtherFieldNamesAreReadToo) {
    il2cpp::Class* other = runtime.add_class(game.image, "Gallop", "TrainedCharaFavoriteOther")
                               .field("TrainedCharaId", runtime.system.int64)
                               .field("favorite_type", runtime.system.int32)
                               .field("Memo", runtime.system.string);
    il2cpp::Object* marker = runtime.new_object(other);
    runtime.set_field<std::int64_t>(marker, "TrainedCharaId", 5);
    runtime.set_field<std::int32_t>(marker, "favorite_type", 3);
    runtime.set_field(marker, "Memo", runtime.new_string(u"hi"));
    // The array is declared over the usual marker class, but its element belongs to another one;
    // the fields are found through the element's own class.
    il2cpp::Array* favorites = runtime.new_array(responses.trained_chara_favorite, 1);
    runtime.set_element(favorites, 0, marker);
    capture.capture(favorites);
    EXPECT_EQ(favorites_text(), R"([{"icon_type":3,"memo":"hi","trained_chara_id":5}])");
}

TEST_F(FavoriteHookTest, WithoutTheArrayLengthTheCaptureCountsNoMarkers) {
    api.array_length = nullptr;  // the serializer cannot read the array either
    capture.capture(responses.new_favorites(markers(2)));
    // A missing length function ends in a logged failure, unlike an oversized array, which is
    // passed over silently.
    EXPECT_EQ(FakeHost::instance().log_messages(),
              std::vector<std::string>{"[favorite] managed favorite serialization failed"});
}

// A fresh game for each install case, with the method declared by the case.
struct FavoriteInstallScene {
    // The game starts without UpdateFavoriteData, so a case can declare it in the form it needs or
    // leave it missing.
    FavoriteInstallScene()
        : game(runtime), responses(game, testkit::FakeResponsePieces{.update_favorite_data = false}) {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
    }
    void declare(std::vector<testkit::TypeRef> parameters, bool is_static = false, bool with_code = true) {
        // A non-null address is enough to get past the check for missing code.
        void* code = with_code ? reinterpret_cast<void*>(&update_favorite_data_detour) : nullptr;  // never called
        if (is_static) {
            runtime.edit(game.work_trained_chara_data).static_method("UpdateFavoriteData", std::move(parameters), code);
        } else {
            runtime.edit(game.work_trained_chara_data).method("UpdateFavoriteData", std::move(parameters), code);
        }
    }
    il2cpp::Class* favorite_array() { return runtime.array_class(responses.trained_chara_favorite); }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeGameResponses responses;
};

TEST(FavoriteHookInstall, EachMissingPieceHasItsText) {
    struct Case {
        std::function<void(FavoriteInstallScene&)> damage;
        std::string text;
    };
    const Case cases[] = {
        {[](FavoriteInstallScene& s) { s.runtime.remove_class(s.game.work_trained_chara_data); },
         "Gallop.WorkTrainedCharaData missing"},
        {[](FavoriteInstallScene&) {}, "WorkTrainedCharaData.UpdateFavoriteData(1) missing"},
        {[](FavoriteInstallScene& s) {
             s.declare({s.favorite_array(), s.runtime.system.boolean});
         },
         "WorkTrainedCharaData.UpdateFavoriteData(1) missing"},
        {[](FavoriteInstallScene& s) { s.declare({s.runtime.array_class(s.runtime.system.int32)}); },
         R"(UpdateFavoriteData signature mismatch: ["System.Int32[]"])"},
        {[](FavoriteInstallScene& s) { s.declare({s.runtime.missing_type()}); },
         R"(UpdateFavoriteData signature mismatch: ["?"])"},
        {[](FavoriteInstallScene& s) { s.declare({s.favorite_array()}, true); },
         "WorkTrainedCharaData.UpdateFavoriteData unexpectedly static"},
        {[](FavoriteInstallScene& s) { s.declare({s.favorite_array()}, false, false); },
         "WorkTrainedCharaData.UpdateFavoriteData code missing"},
        {[](FavoriteInstallScene& s) {
             s.declare({s.favorite_array()});
             FakeHost::instance().reject_hooks = true;
         },
         "favorite hook failed: host interceptor rejected hook"},
        {[](FavoriteInstallScene& s) {
             s.declare({s.favorite_array()});
             FakeHost::instance().interceptor_available = false;
         },
         "favorite hook failed: host interceptor unavailable"},
    };
    for (const Case& c : cases) {
        FavoriteInstallScene scene;
        c.damage(scene);
        ASSERT_TRUE(testkit::bind_runtime_tables());
        const host::StepResult installed = install_favorite_hook();
        EXPECT_EQ(installed.text, c.text);
        EXPECT_EQ(installed.state, host::StepResult::State::failed) << c.text;
    }
    FakeHost::instance().reset();
}

}  // namespace
}  // namespace corvantile::capture
