#pragma once
// The byte search that every decompressed response passes through: whether it mentions guest or
// favourite data at all, before anything is decoded.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvantile::capture {

inline constexpr std::string_view GUEST_MARKER = "succession_trained_chara_array";
inline constexpr std::string_view FAVORITE_MARKER = "trained_chara_favorite_array";

struct ResponseMarkers {
    bool guest = false;
    bool favorite = false;
};

// Plain byte search for both markers in one pass, from the first position to the last at which each
// fits.
ResponseMarkers scan_response_markers(std::span<const std::uint8_t> bytes);

}  // namespace corvantile::capture
