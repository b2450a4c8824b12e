// The favourite hook and the response hook as the game and the host see them: the built library
// started through an entry point, the game refreshing its markers and decompressing responses, the
// host's log and menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_career_start.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_responses.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/msgpack_from_json.h"
#include "testkit/plugin_library.h"

namespace corvantile {
namespace {

using testkit::FakeHost;

// Checks where the favourite and response hooks come in the start-up order, that the game's arrays
// pass through them unchanged, and that a missing game class or method degrades only its own step.
// SetUp already starts the library, so a fixture that wants pieces missing must say so through its
// constructor; a test body would be too late. Order is judged by the positions of whole lines in
// the host's log, and these two constants are the lines written on success.
constexpr const char* FAVORITE_STEP = "[favorite hook] hooked WorkTrainedCharaData.UpdateFavoriteData(TrainedCharaFavorite[])";
constexpr const char* RESPONSE_STEP = "[guest/favorite response hook] hooked Gallop.HttpHelper.DecompressResponse (static=true)";

class ResponsesScenario : public ::testing::Test {
protected:
    // `responses` is built from `game`, and `game` from `runtime`, so the declaration order of the
    // members must match.
    explicit ResponsesScenario(testkit::FakeResponsePieces pieces = {}) : game(runtime), career(game), responses(game, pieces) {}

    void SetUp() override {
        FakeHost::instance().reset();
        Result<testkit::PluginLibrary> loaded = testkit::PluginLibrary::load(CORVANTILE_PLUGIN_PATH);
        ASSERT_TRUE(loaded) << loaded.error();
        plugin.emplace(std::move(*loaded));
        ASSERT_EQ(plugin->hachimi_init_v3(&FakeHost::lookup, 3), 1);
    }

    static FakeHost& host() { return FakeHost::instance(); }
    // Returns the log's size when the line is absent. Callers therefore check that the position is
    // below the size before they trust a comparison.
    static std::ptrdiff_t position_of(std::string_view line) {
        const std::vector<std::string> logs = host().log_messages();
        return std::find(logs.begin(), logs.end(), line) - logs.begin();
    }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeCareerStart career;  // every other start-up step succeeds too
    testkit::FakeGameResponses responses;
    std::optional<testkit::PluginLibrary> plugin;
};

TEST_F(ResponsesScenario, BothHooksAreInstalledAfterTheResolversAndBeforeTheRoster) {
    const std::vector<std::string> logs = host().log_messages();
    const std::ptrdiff_t favorite = position_of(FAVORITE_STEP);
    const std::ptrdiff_t response = position_of(RESPONSE_STEP);
    ASSERT_LT(response, static_cast<std::ptrdiff_t>(logs.size()));
    // Adjacent lines also prove the favourite line present, since the response line is known to be
    // in the log.
    EXPECT_EQ(response, favorite + 1);
    // Needed besides the order check below it: an absent line has the log's size as its position,
    // which would pass as "after the response hook".
    EXPECT_LT(position_of("[roster hook] hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])"), static_cast<std::ptrdiff_t>(logs.size()));
    EXPECT_GT(position_of("[roster hook] hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])"), response);
    EXPECT_TRUE(logs[static_cast<std::size_t>(favorite) - 1].starts_with("[parent resolver] ")) << logs[static_cast<std::size_t>(favorite) - 1];
    EXPECT_EQ(host().drawn_last_error(), "Last error: none");
}

TEST_F(ResponsesScenario, TheGameRunsItsOwnMethodsAndTheMarkersAreCaptured) {
    // The second marker has a zero and an empty text and is still counted, which gives the 2 in
    // the log line.
    il2cpp::Array* favorites = responses.new_favorites({{1001, 2, "ace"}, {1002, 0, ""}});
    responses.update_favorites(favorites);
    ASSERT_EQ(responses.update_favorite_calls.size(), 1u);
    // The game's method receives the very array that was passed in, not a copy.
    EXPECT_EQ(responses.update_favorite_calls[0].favorites, favorites);
    EXPECT_EQ(responses.update_favorite_calls[0].work_data, game.work_trained_chara_data_instance);
    EXPECT_LT(position_of("[favorite] captured 2 marker records"), static_cast<std::ptrdiff_t>(host().log_messages().size()));

    // Drops the start-up and marker lines, so the empty log expected at the end speaks for the two
    // responses only.
    host().clear_logs();
    const std::vector<std::uint8_t> response = testkit::msgpack_from_json(nlohmann::json{
        {"data", {{"succession_trained_chara_data", {{"succession_trained_chara_array", {{{"trained_chara_id", 5}}}}}}}}});
    il2cpp::Array* compressed = responses.new_byte_array(response);
    il2cpp::Array* received = responses.receive_response(compressed);
    // The hook hands back the array that the game's own method produced.
    EXPECT_EQ(received, responses.decompress_calls.at(0).decompressed);
    EXPECT_EQ(responses.decompress_calls.at(0).compressed, compressed);
    // An array header that promises more elements than follow, then the guest marker.
    const std::string truncated = "\xDD\xFF\xFF\xFF\xFFsuccession_trained_chara_array";
    // The last escape in the literal ends before the "s" because that is not a hex digit; a marker
    // starting with a to f would be absorbed into it.
    const std::vector<std::uint8_t> not_msgpack(truncated.begin(), truncated.end());
    received = responses.receive_response(not_msgpack);
    // A payload that cannot be parsed still reaches the game as decompressed, and the library
    // stays silent about it.
    EXPECT_EQ(received, responses.decompress_calls.at(1).decompressed);
    EXPECT_TRUE(host().logs().empty());
}

class MissingResponsePiecesScenario : public ResponsesScenario {
protected:
    // Leaves out the class behind the response hook and the method behind the favourite hook.
    // SetUp still requires the entry to return 1, so neither is fatal.
    MissingResponsePiecesScenario()
        : ResponsesScenario(testkit::FakeResponsePieces{.http_helper = false, .update_favorite_data = false}) {}
};

TEST_F(MissingResponsePiecesScenario, BothStepsDegradeAndTheLaterOneIsTheLastError) {
    const std::vector<std::string> logs = host().log_messages();
    EXPECT_LT(position_of("[favorite hook] WorkTrainedCharaData.UpdateFavoriteData(1) missing"),
              static_cast<std::ptrdiff_t>(logs.size()));
    EXPECT_LT(position_of("[guest/favorite response hook] Gallop.HttpHelper missing"), static_cast<std::ptrdiff_t>(logs.size()));
    // Both failures are passed over and start-up runs to its final line.
    EXPECT_EQ(logs.back(), "Corvantile Companion initialization complete");
    // One last error is kept, so the response step, which runs later, replaces the favourite
    // step's message; the log has both.
    EXPECT_EQ(host().drawn_last_error(), "Last error: guest/favorite response hook: Gallop.HttpHelper missing");
}

}  // namespace
}  // namespace corvantile
