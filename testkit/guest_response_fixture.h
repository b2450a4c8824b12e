#pragma once
// MessagePack bytes shaped like a server response carrying rental guests: a "data_headers" map and a
// "data" map whose characters' array holds records of about a kilobyte (integers of every width,
// strings, nested factor, saddle, skill and parent arrays) and whose users' array names the owners.
// The same seed gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvantile::testkit {

inline constexpr std::string_view GUEST_ARRAY_KEY = "succession_trained_chara_array";

// Records are added until the bytes reach `minimum_size`. The characters' array is stored under
// `array_key`; a key without the guest marker gives bytes without either response marker.
std::vector<std::uint8_t> guest_like_response(std::size_t minimum_size, std::string_view array_key = GUEST_ARRAY_KEY,
                                              std::uint32_t seed = 1);

}  // namespace corvantile::testkit
