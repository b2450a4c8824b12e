#pragma once
// MessagePack bytes shaped like a server response carrying rental guests: a "data_headers" map and a
// "data" map whose characters' array holds records of about a kilobyte (integers of every width,
// strings, nested factor, saddle, skill and parent arrays) and whose users' array names the owners.
// The same seed gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/marker_scan.h"

namespace corvantile::testkit {

// Records are added until the bytes reach `minimum_size`. The characters' array is stored under
// `array_key`; a key without the guest marker gives bytes without either response marker.
std::vector<std::uint8_t> guest_like_response(std::size_t minimum_size,
                                              std::string_view array_key = capture::GUEST_MARKER,
                                              std::uint32_t seed = 1);

}  // namespace corvantile::testkit
