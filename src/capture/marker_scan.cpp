#include "capture/marker_scan.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvantile::capture {
namespace {

// Both markers contain "trained_chara_": the guest marker at offset 11, the favourite marker at 0.
// Positions are those of that shared part. A candidate has its first byte 't', its last byte '_', and
// after it a byte of "`abcdefg" (the two markers go on with 'a' and 'f'; OR-ing 0x07 folds that range
// onto one value), which passes over the frequent "trained_chara_id" keys.
constexpr std::string_view SHARED_PART = "trained_chara_";
constexpr std::size_t GUEST_SHARED_OFFSET = 11;
constexpr std::size_t SHARED_LAST = SHARED_PART.size() - 1;  // 13
constexpr std::size_t FOLLOWER = SHARED_PART.size();         // 14
constexpr unsigned char FOLD = 0x07;
constexpr unsigned char FOLDED_FOLLOWER = 'a' | FOLD;

static_assert(GUEST_MARKER.substr(GUEST_SHARED_OFFSET, SHARED_PART.size()) == SHARED_PART);
static_assert(FAVORITE_MARKER.substr(0, SHARED_PART.size()) == SHARED_PART);
static_assert((GUEST_MARKER[GUEST_SHARED_OFFSET + FOLLOWER] | FOLD) == FOLDED_FOLLOWER);
static_assert((FAVORITE_MARKER[FOLLOWER] | FOLD) == FOLDED_FOLLOWER);
static_assert(('i' | FOLD) != FOLDED_FOLLOWER);

// The guest marker, anchored 11 bytes later, is the shorter one from the anchor.
constexpr std::size_t GUEST_TAIL = GUEST_MARKER.size() - GUEST_SHARED_OFFSET;  // 19
static_assert(GUEST_TAIL < FAVORITE_MARKER.size());

class Scan {
public:
    explicit Scan(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    bool done() const { return found_.guest && found_.favorite; }
    ResponseMarkers found() const { return found_; }

    // Anchors from which the guest marker would still fit: [0, size - 19).
    std::size_t anchor_end() const { return size_ >= GUEST_TAIL ? size_ - GUEST_TAIL + 1 : 0; }

    bool passes_filter(std::size_t anchor) const {
        return data_[anchor] == 't' && data_[anchor + SHARED_LAST] == '_' &&
               (data_[anchor + FOLLOWER] | FOLD) == FOLDED_FOLLOWER;
    }

    void verify(std::size_t anchor) {
        if (!found_.favorite && anchor + FAVORITE_MARKER.size() <= size_ &&
            std::memcmp(data_ + anchor, FAVORITE_MARKER.data(), FAVORITE_MARKER.size()) == 0) {
            found_.favorite = true;
        }
        if (!found_.guest && anchor >= GUEST_SHARED_OFFSET && anchor + GUEST_TAIL <= size_ &&
            std::memcmp(data_ + anchor - GUEST_SHARED_OFFSET, GUEST_MARKER.data(), GUEST_MARKER.size()) == 0) {
            found_.guest = true;
        }
    }

    // Anchors [from, anchor_end()) one at a time: the portable path and the tail of the vector path.
    void scan_bytewise(std::size_t from) {
        const std::size_t end = anchor_end();
        for (std::size_t anchor = from; anchor < end && !done(); ++anchor) {
            if (passes_filter(anchor)) verify(anchor);
        }
    }

#if defined(__SSE2__)
    // Returns the first anchor left for the bytewise tail.
    std::size_t scan_vectors() {
        constexpr std::size_t block = 16;
        const __m128i first = _mm_set1_epi8('t');
        const __m128i last = _mm_set1_epi8('_');
        const __m128i fold = _mm_set1_epi8(static_cast<char>(FOLD));
        const __m128i follower = _mm_set1_epi8(static_cast<char>(FOLDED_FOLLOWER));
        auto candidates = [&](const std::uint8_t* p) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + SHARED_LAST));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + FOLLOWER));
            return _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last)),
                                 _mm_cmpeq_epi8(_mm_or_si128(c, fold), follower));
        };
        // A block of anchors reads up to FOLLOWER + block bytes from its first anchor.
        const std::size_t reach = FOLLOWER + block;
        std::size_t anchor = 0;
        while (anchor + block + reach <= size_) {
            const __m128i low = candidates(data_ + anchor);
            const __m128i high = candidates(data_ + anchor + block);
            if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) {
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(low)) |
                                      static_cast<unsigned>(_mm_movemask_epi8(high)) << block;
                verify_mask(anchor, mask);
                if (done()) return anchor;
            }
            anchor += 2 * block;
        }
        if (anchor + reach <= size_) {
            verify_mask(anchor, static_cast<unsigned>(_mm_movemask_epi8(candidates(data_ + anchor))));
            anchor += block;
        }
        return anchor;
    }

    void verify_mask(std::size_t anchor, unsigned mask) {
        for (; mask != 0 && !done(); mask &= mask - 1) verify(anchor + static_cast<std::size_t>(std::countr_zero(mask)));
    }
#endif

private:
    const std::uint8_t* data_;
    std::size_t size_;
    ResponseMarkers found_;
};

}  // namespace

ResponseMarkers scan_response_markers(std::span<const std::uint8_t> bytes) {
    Scan scan(bytes);
#if defined(__SSE2__)
    const std::size_t rest = scan.scan_vectors();
    if (!scan.done()) scan.scan_bytewise(rest);
#else
    scan.scan_bytewise(0);
#endif
    return scan.found();
}

}  // namespace corvantile::capture
