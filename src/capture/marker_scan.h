#pragma once
// The byte search that every decompressed response passes through: whether it mentions guest or
// favourite data at all, before anything is decoded.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvantile::capture {

// The response members that hold rental guests and favourite markers: a response that holds
// neither name is not decoded.
inline constexpr std::string_view GUEST_MARKER = "succession_trained_chara_array";
inline constexpr std::string_view FAVORITE_MARKER = "trained_chara_favorite_array";

struct ResponseMarkers {
    bool guest = false;
    bool favorite = false;
};

// Both markers in one pass, from the first position to the last at which each fits. A filter looks
// at three bytes per position (the first and last of the markers' shared part "trained_chara_" and
// the byte after it), 32 positions a step with SSE2 and one at a time without it; only a position
// that passes it is compared with the markers in full.
ResponseMarkers scan_response_markers(std::span<const std::uint8_t> bytes);

}  // namespace corvantile::capture
