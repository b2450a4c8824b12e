#include "capture/response_hook.h"

#include <vector>

#include "capture/marker_scan.h"
#include "capture/msgpack_json_writer.h"
#include "game/succession_screen.h"
#include "il2cpp/exports.h"

namespace corvantile::capture {

il2cpp::MethodHook<DecompressResponse> decompress_response_hook;

namespace {

constexpr std::string_view BYTE_ARRAY_TYPE = "System.Byte[]";

constexpr std::string_view DATA_KEY = "data";

bool takes_byte_array(const std::vector<std::string>& parameter_types) {
    return parameter_types.size() == 1 && parameter_types[0] == BYTE_ARRAY_TYPE;
}

// Hooked static or not; the flag is only reported.
constexpr il2cpp::MethodTarget DECOMPRESS_RESPONSE = {.search = il2cpp::ClassSearch::game_image,
                                                      .class_name = "Gallop.HttpHelper",
                                                      .method_name = "DecompressResponse",
                                                      .parameter_count = 1,
                                                      .signature_matches = &takes_byte_array,
                                                      .statics = il2cpp::StaticMethods::reported};

static_assert(MAX_EXAMINED_RESPONSE <= MSGPACK_LONGEST_INPUT, "every examined response can be decoded");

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
    if (data == nullptr) return {};
    ResponseGuests guests;
    guests.rental = capture_packet_guests(*data, response_length, RENTAL_DATA_KEY, RENTAL_SOURCE, false, owners);
    guests.event_rental =
        capture_packet_guests(*data, response_length, EVENT_RENTAL_DATA_KEY, EVENT_RENTAL_SOURCE, true, owners);
    return guests;
}

std::optional<std::string> response_favorites(const MsgpackValue& response) {
    const MsgpackValue* data = response.find(DATA_KEY);
    if (data == nullptr || data->type() != MsgpackType::map) return std::nullopt;
    const MsgpackValue* favorites = data->find(FAVORITE_MARKER);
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
    il2cpp::Array* decompressed = decompress_response_hook.call_original(compressed, method);
    try {
        examine_decompressed(decompressed);
    } catch (...) {
    }
    return decompressed;
}

host::StepResult install_response_hook() {
    const il2cpp::MethodHookTexts texts = {.class_missing = std::string(RESPONSE_CLASS_MISSING),
                                           .method_missing = std::string(RESPONSE_METHOD_MISSING),
                                           .signature_mismatch_prefix = std::string(RESPONSE_SIGNATURE_MISMATCH),
                                           .code_missing = std::string(RESPONSE_CODE_MISSING),
                                           .hook_failed_prefix = std::string(RESPONSE_HOOK_FAILED)};
    const Result<il2cpp::HookedMethod> hooked = decompress_response_hook.install(
        il2cpp::api_tables(), DECOMPRESS_RESPONSE, texts, &decompress_response_detour);
    if (!hooked) return host::StepResult::failed(hooked.error());
    return host::StepResult::ready(std::string(RESPONSE_HOOKED_PREFIX) + (hooked->is_static ? "true" : "false") +
                                   std::string(RESPONSE_HOOKED_SUFFIX));
}

}  // namespace corvantile::capture
