#pragma once
// Every server response the game decompresses passes Gallop.HttpHelper.DecompressResponse. After the
// game's own method has run, the decompressed bytes are searched for the two markers of the data the
// plug-in captures; only a response that holds one is decoded. Guest data goes to the guest capture,
// favourite arrays are published as they come. The bytes are returned to the game unchanged, and a
// response that does not decode leaves no trace.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/guest_capture.h"
#include "capture/msgpack.h"
#include "host/step_result.h"
#include "il2cpp/api.h"
#include "il2cpp/method_hook.h"
#include "store/snapshot_store.h"

namespace corvantile::capture {

inline constexpr std::string_view RESPONSE_CLASS_MISSING = "Gallop.HttpHelper missing";
inline constexpr std::string_view RESPONSE_METHOD_MISSING = "Gallop.HttpHelper.DecompressResponse(1) missing";
inline constexpr std::string_view RESPONSE_SIGNATURE_MISMATCH = "DecompressResponse signature mismatch: ";
inline constexpr std::string_view RESPONSE_CODE_MISSING = "DecompressResponse code missing";
inline constexpr std::string_view RESPONSE_HOOKED_PREFIX = "hooked Gallop.HttpHelper.DecompressResponse (static=";
inline constexpr std::string_view RESPONSE_HOOKED_SUFFIX = ")";
inline constexpr std::string_view RESPONSE_HOOK_FAILED = "response hook failed: ";

// Only responses of 1 to this many bytes (50 MiB) are examined.
inline constexpr std::size_t MAX_EXAMINED_RESPONSE = 52'428'800;

// Start-up's response hook step: ready with the hooked text (saying whether the method is static), or
// failed with the first check that did not pass (the game image and flags texts are il2cpp's).
host::StepResult install_response_hook();

// Replaces the static DecompressResponse(System.Byte[]) on the game thread that decompresses.
using DecompressResponse = il2cpp::Array*(il2cpp::Array* compressed, const il2cpp::Method* method);
il2cpp::Array* decompress_response_detour(il2cpp::Array* compressed, const il2cpp::Method* method);
extern il2cpp::MethodHook<DecompressResponse> decompress_response_hook;

// The examination of one decompressed response: the marker scan, the decode, then the guest branch
// (only while no succession step is shown) and the favourite branch, publishing into `store`.
// Never throws.
void examine_response(std::span<const std::uint8_t> bytes, bool succession_step_shown, store::SnapshotStore& store,
                      RentalOwnerIndex& owners);

// The rental and event-rental guest texts of a decoded response.
struct ResponseGuests {
    std::optional<std::string> rental;
    std::optional<std::string> event_rental;
};
// `response_length` is the size of the MessagePack bytes `response` was decoded from.
ResponseGuests response_guests(const MsgpackValue& response, std::size_t response_length, RentalOwnerIndex& owners);

// The favourite array of a decoded response ("data", then "trained_chara_favorite_array"), each
// element converted as it is, as one compact JSON array text.
std::optional<std::string> response_favorites(const MsgpackValue& response);

}  // namespace corvantile::capture
