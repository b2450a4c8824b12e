/*
 * Gives a fake game the bodies of two response-handling methods and plays the game's part in
 * calling them. The constructor declares the classes and attaches patchable code for the chosen
 * pieces. receive_response and update_favorites then look the method up and call its compiled code
 * under the game's exception handler, so an installed detour runs first and decides whether the
 * body is reached. The bodies are static functions with no object of their own, so they find the
 * recorder through one process-wide pointer and append what they saw to its call lists.
 */
#include "testkit/fake_game_responses.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testkit/fake_host.h"
#include "testkit/game_exceptions.h"

namespace corvantile::testkit {
namespace {

// Set by the constructor and cleared by the destructor, with no lock. A body that runs outside
// that span ends in the abort in current().
FakeGameResponses* live_responses = nullptr;

using DecompressResponse = il2cpp::Array* (*)(il2cpp::Array*, const il2cpp::Method*);
using UpdateFavoriteData = void (*)(il2cpp::Object*, il2cpp::Array*, const il2cpp::Method*);

}  // namespace

// Both bodies take the method pointer as a trailing argument, as il2cpp's compiled methods do, and
// record it so a test can see what a detour passed on.
struct FakeGameResponseMethods {
    static il2cpp::Array* decompress_response(il2cpp::Array* compressed, const il2cpp::Method* method) {
        game_exceptions().entered("DecompressResponse");
        FakeGameResponses& responses = FakeGameResponses::current();
        il2cpp::Array* decompressed = nullptr;
        // A null input is still recorded, with a null result. An empty array yields a new empty
        // array instead.
        if (compressed != nullptr) {
            const std::size_t length = FakeRuntime::array_length(compressed);
            const auto* bytes = static_cast<const std::uint8_t*>(responses.game.runtime.element_address(compressed, 0));
            decompressed = responses.new_byte_array(std::span(bytes, length));
        }
        responses.decompress_calls.push_back({compressed, decompressed, method});
        return decompressed;
    }

    static void update_favorite_data(il2cpp::Object* work_data, il2cpp::Array* favorites,
                                     const il2cpp::Method* method) {
        game_exceptions().entered("UpdateFavoriteData");
        FakeGameResponses::current().update_favorite_calls.push_back({work_data, favorites, method});
    }
};

FakeGameResponses::FakeGameResponses(FakeGame& game, FakeResponsePieces pieces) : game(game) {
    // Two live recorders would compete for the same static bodies, so a second one stops the
    // process instead of silently taking over the calls.
    if (live_responses != nullptr) {
        std::fputs("fake game responses: only one FakeGameResponses may exist at a time\n", stderr);
        std::abort();
    }
    live_responses = this;
    FakeRuntime& runtime = game.runtime;
    const FakeRuntime::SystemClasses& system = runtime.system;

    trained_chara_favorite = runtime.add_class(game.image, "Gallop", "TrainedCharaFavorite")
                                 .field("trained_chara_id", system.int32)
                                 .field("icon_type", system.int32)
                                 .field("memo", system.string);
    if (pieces.update_favorite_data) {
        // The address is the same for every FakeGameResponses, because the detour slot is static
        // per body. A hook installed earlier therefore stays active until FakeHost::reset() clears
        // it.
        void* code = Patchable<&FakeGameResponseMethods::update_favorite_data>::code();
        const std::vector<TypeRef> parameters = {runtime.array_class(trained_chara_favorite)};
        // Only the declaration changes here: the code still takes the object as its first
        // argument.
        if (pieces.update_favorite_data_static) {
            runtime.edit(game.work_trained_chara_data).static_method("UpdateFavoriteData", parameters, code);
        } else {
            runtime.edit(game.work_trained_chara_data).method("UpdateFavoriteData", parameters, code);
        }
    }

    // decompress_response has no effect without the class, and http_helper then stays null.
    if (pieces.http_helper) {
        http_helper = runtime.add_class(game.image, "Gallop", "HttpHelper");
        if (pieces.decompress_response) {
            // Both declarations keep the static calling shape; only the flags differ.
            void* code = Patchable<&FakeGameResponseMethods::decompress_response>::code();
            const std::vector<TypeRef> parameters = {runtime.array_class(system.byte)};
            if (pieces.decompress_response_static) {
                runtime.edit(http_helper).static_method("DecompressResponse", parameters, code);
            } else {
                runtime.edit(http_helper).method("DecompressResponse", parameters, code);
            }
        }
    }
}

FakeGameResponses::~FakeGameResponses() { live_responses = nullptr; }

FakeGameResponses& FakeGameResponses::current() {
    if (live_responses == nullptr) {
        std::fputs("fake game responses: no FakeGameResponses exists\n", stderr);
        std::abort();
    }
    return *live_responses;
}

il2cpp::Array* FakeGameResponses::receive_response(std::span<const std::uint8_t> compressed) {
    // An empty span becomes an empty array, not null. To pass null, call the array overload.
    return receive_response(new_byte_array(compressed));
}

il2cpp::Array* FakeGameResponses::receive_response(il2cpp::Array* compressed) {
    const il2cpp::Method* method = game.runtime.method(http_helper, "DecompressResponse", 1);
    // Assigned only when the call returns, so it stays null if the call is cut short.
    il2cpp::Array* decompressed = nullptr;
    game_exceptions().run_under_game_handler([&] {
        decompressed = reinterpret_cast<DecompressResponse>(il2cpp::compiled_code(method))(compressed, method);
    });
    return decompressed;
}

void FakeGameResponses::update_favorites(il2cpp::Array* favorites) {
    // The count of 1 covers the declared parameter only, not the object or the trailing method
    // pointer passed below.
    const il2cpp::Method* method = game.runtime.method(game.work_trained_chara_data, "UpdateFavoriteData", 1);
    game_exceptions().run_under_game_handler([&] {
        reinterpret_cast<UpdateFavoriteData>(il2cpp::compiled_code(method))(game.work_trained_chara_data_instance,
                                                                            favorites, method);
    });
}

il2cpp::Array* FakeGameResponses::new_byte_array(std::span<const std::uint8_t> bytes) {
    il2cpp::Array* array = game.runtime.new_array(game.runtime.system.byte, bytes.size());
    // An empty array has no element 0 to address, and an empty span may hold a null pointer, which
    // memcpy must not be given.
    if (!bytes.empty()) std::memcpy(game.runtime.element_address(array, 0), bytes.data(), bytes.size());
    return array;
}

// Builds one new object and one new string per marker, in the given order and without merging: two
// markers with id 7 give two elements. The field names must match those declared in the
// constructor.
il2cpp::Array* FakeGameResponses::new_favorites(const std::vector<FavoriteMarker>& markers) {
    FakeRuntime& runtime = game.runtime;
    il2cpp::Array* array = runtime.new_array(trained_chara_favorite, markers.size());
    for (std::size_t i = 0; i < markers.size(); ++i) {
        il2cpp::Object* marker = runtime.new_object(trained_chara_favorite);
        runtime.set_field(marker, "trained_chara_id", markers[i].trained_chara_id);
        runtime.set_field(marker, "icon_type", markers[i].icon_type);
        runtime.set_field(marker, "memo", runtime.new_string_utf8(markers[i].memo));
        runtime.set_element(array, i, marker);
    }
    return array;
}

}  // namespace corvantile::testkit
