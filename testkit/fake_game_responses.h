#pragma once
// The game methods that the response hook and the favourite hook install on, added to a FakeGame:
// the static Gallop.HttpHelper.DecompressResponse(System.Byte[]) and
// WorkTrainedCharaData.UpdateFavoriteData(TrainedCharaFavorite[]) with the marker class
// Gallop.TrainedCharaFavorite. Each piece can be left out.
//
//     FakeGame game(runtime);
//     FakeGameResponses responses(game);
//     responses.receive_response(bytes);   // the game decompresses through the compiled code
//
// The fake's responses are not compressed: DecompressResponse answers a new Byte[] holding the
// same bytes. Only one FakeGameResponses exists at a time; its compiled methods reach it through
// current().

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "testkit/fake_game.h"
#include "testkit/fake_runtime.h"

namespace corvantile::testkit {

struct FakeResponsePieces {
    bool http_helper = true;                   // the class Gallop.HttpHelper
    bool decompress_response = true;           // its DecompressResponse(System.Byte[])
    bool decompress_response_static = true;    // false declares it as an instance method
    bool update_favorite_data = true;          // WorkTrainedCharaData.UpdateFavoriteData(TrainedCharaFavorite[])
    bool update_favorite_data_static = false;  // true declares it static
};

struct FavoriteMarker {
    std::int32_t trained_chara_id = 0;
    std::int32_t icon_type = 0;
    std::string memo;
};

class FakeGameResponses {
public:
    explicit FakeGameResponses(FakeGame& game, FakeResponsePieces pieces = {});
    ~FakeGameResponses();
    FakeGameResponses(const FakeGameResponses&) = delete;
    FakeGameResponses& operator=(const FakeGameResponses&) = delete;

    static FakeGameResponses& current();

    // The game calling its own methods, through their compiled code (so a hook's detour runs).
    // Returns what the game got back.
    il2cpp::Array* receive_response(std::span<const std::uint8_t> compressed);
    il2cpp::Array* receive_response(il2cpp::Array* compressed);
    void update_favorites(il2cpp::Array* favorites);

    il2cpp::Array* new_byte_array(std::span<const std::uint8_t> bytes);
    // A TrainedCharaFavorite[] of markers with the game's field names.
    il2cpp::Array* new_favorites(const std::vector<FavoriteMarker>& markers);

    FakeGame& game;
    il2cpp::Class* http_helper = nullptr;   // null when left out
    il2cpp::Class* trained_chara_favorite;  // Gallop.TrainedCharaFavorite: trained_chara_id, icon_type, memo

    // What the game's own method bodies saw, in order.
    struct DecompressCall {
        il2cpp::Array* compressed;
        il2cpp::Array* decompressed;
        const il2cpp::Method* method;
    };
    std::vector<DecompressCall> decompress_calls;
    struct UpdateFavoriteCall {
        il2cpp::Object* work_data;
        il2cpp::Array* favorites;
        const il2cpp::Method* method;
    };
    std::vector<UpdateFavoriteCall> update_favorite_calls;

private:
    friend struct FakeGameResponseMethods;
};

}  // namespace corvantile::testkit
