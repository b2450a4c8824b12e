/*
 * Detours the game's response decompression and copies guest and favourite data out of what it
 * returns. Installation resolves the method by name, checks its one parameter type, hooks its
 * compiled code and then stores the trampoline. The detour runs the original first, hands the
 * resulting array to the examination and returns that same array whatever the examination did. The
 * examination narrows in steps: null and size checks, a marker scan over the raw bytes, a full
 * decode, then separate guest and favourite branches that publish to the snapshot store.
 */
#include "capture/response_hook.h"

#include <vector>

#include "capture/marker_scan.h"
#include "capture/msgpack_json_writer.h"
#include "game/succession_screen.h"
#include "host/hooks.h"
#include "host/process_flags.h"
#include "il2cpp/exports.h"
#include "il2cpp/game_image.h"
#include "il2cpp/lookups.h"
#include "il2cpp/type_names.h"

namespace corvantile::capture {

std::atomic<void*> decompress_response_trampoline{nullptr};

namespace {

constexpr const char* HTTP_HELPER_NAMESPACE = "Gallop";
constexpr const char* HTTP_HELPER_CLASS = "HttpHelper";
constexpr const char* DECOMPRESS_RESPONSE = "DecompressResponse";
constexpr std::string_view BYTE_ARRAY_TYPE = "System.Byte[]";

constexpr std::string_view DATA_KEY = "data";
constexpr std::string_view FAVORITE_ARRAY_KEY = "trained_chara_favorite_array";

using DecompressResponse = il2cpp::Array* (*)(il2cpp::Array*, const il2cpp::Method*);

void examine_decompressed(il2cpp::Array* response) {
    if (response == nullptr) return;
    const il2cpp::OptionalIl2CppApi& api = il2cpp::optional_api();
    if (api.array_length == nullptr) return;
    const std::size_t length = api.array_length(response);
    // A length of exactly MAX_EXAMINED_RESPONSE is still examined; one byte more is skipped.
    if (length == 0 || length > MAX_EXAMINED_RESPONSE) return;
    // The elements start at a fixed offset from the array object, so the span views the managed
    // array itself and nothing is copied here.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response) + il2cpp::ARRAY_ELEMENTS_OFFSET;
    examine_response(std::span(bytes, length), game::current_succession_step() != nullptr, store::snapshot_store(),
                     rental_owner_index());
}

}  // namespace

ResponseGuests response_guests(const MsgpackValue& response, std::size_t response_length, RentalOwnerIndex& owners) {
    const MsgpackValue* data = response.find(DATA_KEY);
    // Without a "data" entry both texts stay empty, which examine_response takes as nothing to
    // publish.
    if (data == nullptr) return {};
    ResponseGuests guests;
    guests.rental = capture_packet_guests(*data, response_length, RENTAL_DATA_KEY, RENTAL_SOURCE, false, owners);
    guests.event_rental = capture_packet_guests(*data, response_length, EVENT_RENTAL_DATA_KEY, EVENT_RENTAL_SOURCE, true, owners);
    return guests;
}

std::optional<std::string> response_favorites(const MsgpackValue& response) {
    const MsgpackValue* data = response.find(DATA_KEY);
    if (data == nullptr || data->type() != MsgpackType::map) return std::nullopt;
    const MsgpackValue* favorites = data->find(FAVORITE_ARRAY_KEY);
    // An empty array passes and becomes "[]", so an emptied list is still published; a missing or
    // non-array entry gives nullopt and leaves the store alone.
    if (favorites == nullptr || favorites->type() != MsgpackType::array) return std::nullopt;
    return MsgpackJsonWriter::text_of(*favorites);
}

void examine_response(std::span<const std::uint8_t> bytes, bool succession_step_shown, store::SnapshotStore& store,
                      RentalOwnerIndex& owners) {
    try {
        // A marker only says that a decode is worthwhile; the branches below still look the data
        // up by key and may find none.
        const ResponseMarkers markers = scan_response_markers(bytes);
        if (!markers.guest && !markers.favorite) return;
        const Result<MsgpackDocument> document = decode_msgpack(bytes);
        if (!document) return;  // not ours to judge: the game reads its own responses
        const MsgpackValue& response = document->root();

        // The favourite branch does not depend on this condition: with both markers present and a
        // succession step shown, just the favourites are published.
        if (markers.guest && !succession_step_shown) {
            ResponseGuests guests = response_guests(response, bytes.size(), owners);
            // One of the two texts is enough to publish; the other then goes along as an empty
            // optional.
            if (guests.rental || guests.event_rental) {
                store.publish_guests(std::move(guests.rental), std::move(guests.event_rental));
            }
        }
        if (markers.favorite) {
            if (std::optional<std::string> favorites = response_favorites(response)) {
                store.publish_favorites(std::move(*favorites));
            }
        }
    } catch (...) {
        // A failed allocation is a failed capture.
    }
}

il2cpp::Array* decompress_response_detour(il2cpp::Array* compressed, const il2cpp::Method* method) {
    void* trampoline = decompress_response_trampoline.load(std::memory_order_acquire);
    if (trampoline == nullptr) return nullptr;
    il2cpp::Array* decompressed = reinterpret_cast<DecompressResponse>(trampoline)(compressed, method);
    // The original's result is already held, so a failure here cannot change what the game
    // receives, and no exception unwinds into the game's calling frames.
    try {
        examine_decompressed(decompressed);
    } catch (...) {
    }
    return decompressed;
}

// Each failed step returns its own text, and every check comes before install_hook, so a mismatch
// leaves the game's method unpatched.
std::string install_response_hook() {
    const il2cpp::Image* image = il2cpp::find_game_image();
    if (image == nullptr) return std::string(RESPONSE_GAME_IMAGE_MISSING);
    const il2cpp::OptionalIl2CppApi& api = il2cpp::optional_api();
    il2cpp::Class* klass =
        api.class_from_name != nullptr ? api.class_from_name(image, HTTP_HELPER_NAMESPACE, HTTP_HELPER_CLASS) : nullptr;
    if (klass == nullptr) return std::string(RESPONSE_CLASS_MISSING);
    const il2cpp::Method* method = api.class_get_method_from_name != nullptr
                                       ? api.class_get_method_from_name(klass, DECOMPRESS_RESPONSE, 1)
                                       : nullptr;
    if (method == nullptr) return std::string(RESPONSE_METHOD_MISSING);
    // The lookup above matched name and parameter count alone. A one-parameter method taking, say,
    // System.String would get that far and is turned away here, with its actual types in the text.
    const std::vector<std::string> parameters = il2cpp::param_type_names(method);
    if (parameters.size() != 1 || parameters[0] != BYTE_ARRAY_TYPE) {
        return std::string(RESPONSE_SIGNATURE_MISMATCH) + il2cpp::format_type_name_list(parameters);
    }
    if (api.method_get_flags == nullptr) return std::string(RESPONSE_FLAGS_MISSING);
    // Hooked either way; the bit is only reported.
    const bool is_static = (api.method_get_flags(method, nullptr) & il2cpp::METHOD_ATTRIBUTE_STATIC) != 0;
    void* code = il2cpp::compiled_code(method);
    if (code == nullptr) return std::string(RESPONSE_CODE_MISSING);
    Result<void*> trampoline = host::install_hook(code, reinterpret_cast<void*>(&decompress_response_detour));
    if (!trampoline) return std::string(RESPONSE_HOOK_FAILED) + trampoline.error();
    // The release store pairs with the detour's acquire load. The ready flag is raised after it,
    // so the flag is not set before the trampoline is in place.
    decompress_response_trampoline.store(*trampoline, std::memory_order_release);
    host::write_flag(host::process_flags().response_hook_ready, true);
    return std::string(RESPONSE_HOOKED_PREFIX) + (is_static ? "true" : "false") + std::string(RESPONSE_HOOKED_SUFFIX);
}

}  // namespace corvantile::capture
