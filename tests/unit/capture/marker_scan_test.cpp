/*
 * Checks that scan_response_markers reports the guest and favourite markers exactly when their
 * complete bytes occur in a buffer. The tests plant markers in filler made of near misses, then
 * vary position, buffer length and single bytes. The filler is deterministic, so a failing case
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/marker_scan.h"

namespace corvantile::capture {
namespace {

// The span views the caller's characters without copying them, so text has to stay alive for the
// length of the call.
ResponseMarkers scan(std::string_view text) {
    return scan_response_markers(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Bytes full of near misses: the shared part followed by other letters, a guest marker cut short, and
// the filter's bytes on their own. No "y", "f" or "v", so no marker can form.
std::string near_miss_filler(std::size_t length, unsigned seed) {
    static const char* const pieces[] = {"trained_chara_id", "trained_chara_b", "succession_trained_chara_arra",
                                         "trained_chara_", "t", "_", "a", "\x80", "succession_"};
    std::string text;
    while (text.size() < length) {
        // Unsigned arithmetic wraps, so a seed gives the same text on each run. The index comes
        // from the higher bits because the low bits of such a generator repeat quickly. Seed 3
        // becomes 3310558080, whose upper half is 50515, and 50515 % 9 picks piece 7, the lone
        // 0x80 byte.
        seed = seed * 1103515245u + 12345u;
        text += pieces[(seed >> 16) % std::size(pieces)];
    }
    // The last piece usually overshoots, so the text is cut to the exact length asked for.
    text.resize(length);
    return text;
}

TEST(MarkerScan, FindsEachMarkerOnlyWhenWholeAndPresent) {
    const std::string guest(GUEST_MARKER);
    const std::string favorite(FAVORITE_MARKER);
    struct Case {
        std::string bytes;
        bool guest;
        bool favorite;
    };
    const Case cases[] = {
        {"", false, false},
        {guest, true, false},
        {favorite, false, true},
        {guest + favorite, true, true},
        {favorite + "\x00" + guest, true, true},
        {guest.substr(0, 29), false, false},
        {guest.substr(1), false, false},
        {favorite.substr(0, 27), false, false},
        {favorite.substr(1), false, false},
        {"trained_chara_id trained_chara_array succession_chara_array", false, false},
        {"succession_trained_chara_favorite_array", false, true},
        {"xsuccession_trained_chara_arrayx", true, false},
        {std::string(5000, 'a') + favorite, false, true},
        {guest + std::string(5000, 'a'), true, false},
    };
    for (const Case& c : cases) {
        const ResponseMarkers found = scan(c.bytes);
        EXPECT_EQ(found.guest, c.guest) << c.bytes;
        EXPECT_EQ(found.favorite, c.favorite) << c.bytes;
    }
}

// Every placement in buffers of every length up to several vector blocks: at the very start, the very
// end, and across every block boundary.
TEST(MarkerScan, FindsMarkersAtEveryPlacement) {
    for (const std::string_view marker : {GUEST_MARKER, FAVORITE_MARKER}) {
        const bool is_guest = marker == GUEST_MARKER;
        // The shortest buffer is the marker alone, with no byte before or after it.
        for (std::size_t length = marker.size(); length <= 140; ++length) {
            const std::string filler = near_miss_filler(length, static_cast<unsigned>(length));
            // Without this check, a marker in the filler itself would make the results below
            // meaningless.
            ASSERT_FALSE(scan(filler).guest || scan(filler).favorite) << filler;
            // The bound is inclusive, so the last placement ends on the last byte. A marker of m
            // bytes in a buffer of 140 gets 141 - m placements.
            for (std::size_t at = 0; at + marker.size() <= length; ++at) {
                std::string bytes = filler;
                bytes.replace(at, marker.size(), marker);
                const ResponseMarkers found = scan(bytes);
                ASSERT_EQ(found.guest, is_guest) << "length " << length << " at " << at << ": " << bytes;
                // The guest marker does not contain the favourite one, and the filler holds none.
                ASSERT_EQ(found.favorite, !is_guest) << "length " << length << " at " << at << ": " << bytes;
            }
        }
    }
}

TEST(MarkerScan, MissesMarkersWithAnyOneByteChanged) {
    for (const std::string_view marker : {GUEST_MARKER, FAVORITE_MARKER}) {
        for (std::size_t at : {0u, 3u, 17u, 40u}) {
            for (std::size_t changed = 0; changed < marker.size(); ++changed) {
                std::string bytes = near_miss_filler(at + marker.size() + 20, 7);
                bytes.replace(at, marker.size(), marker);
                // Neither the markers nor the filler contain '#', so this damages the marker at
                // whichever offset it lands.
                bytes[at + changed] = '#';
                const ResponseMarkers found = scan(bytes);
                EXPECT_FALSE(found.guest || found.favorite) << bytes;
            }
        }
    }
}

TEST(MarkerScan, FindsBothMarkersFarApartInALargeResponse) {
    std::string bytes = near_miss_filler(1 << 20, 3);
    bytes.replace(100, FAVORITE_MARKER.size(), FAVORITE_MARKER);
    // The guest marker takes the last bytes of the mebibyte, far behind the favourite one at
    // offset 100. A scan that stopped at its first find would miss it.
    bytes.replace(bytes.size() - GUEST_MARKER.size(), GUEST_MARKER.size(), GUEST_MARKER);
    const ResponseMarkers found = scan(bytes);
    EXPECT_TRUE(found.guest);
    EXPECT_TRUE(found.favorite);
}

}  // namespace
}  // namespace corvantile::capture
