/*
 * Each publish operation trims and checks its texts before the lock is taken, then hands them to
 * one shared routine that builds a candidate copy of the contents, applies the updates to it and
 * swaps it in only if the total fits and something differs. A refused or unchanged publish
 * therefore leaves contents and revision as they were. Readers copy the whole set under the same
 * mutex, so they can't see half of an update. Logging and the change listener run after unlocking.
 */
#include "store/snapshot_store.h"

#include <limits>

#include "host/host_api.h"
#include "host/status_record.h"
#include "support/text.h"

namespace corvantile::store {
namespace {

constexpr std::string_view LOG_PREFIX = "[corvantile] ";
constexpr std::string_view INVALID_LINE_START = "[corvantile] ignored invalid ";
constexpr std::string_view INVALID_LINE_END = " snapshot (expected JSON array)";
constexpr std::string_view OVERSIZE_TEXT_START = "ignored ";
constexpr std::string_view OVERSIZE_TEXT_END = " snapshot larger than bridge limit";

// Kind words of the oversize lines of the publish operations.
constexpr std::string_view VETERAN_UPDATE = "veteran";
constexpr std::string_view GUEST_UPDATE = "guest";
constexpr std::string_view FAVORITE_UPDATE = "favorite";

constexpr std::string_view EMPTY_ARRAY = "[]";

std::string line(std::string_view start, std::string_view kind, std::string_view end) {
    std::string text;
    text.reserve(start.size() + kind.size() + end.size());
    text.append(start).append(kind).append(end);
    return text;
}

// The publisher's own buffer when it needs no trimming, as every captured text; a text with white
// space around it gets a trimmed buffer of its own, before the store's lock is taken.
Result<SharedText> validated(const PublishedText& text, std::string_view kind) {
    const SharedText& whole = text.shared();
    Result<std::string_view> trimmed = validate_snapshot_text(*whole, kind);
    if (!trimmed) return fail(trimmed.error());
    // The trimmed view lies inside the whole text, so equal sizes mean nothing was cut and the
    // buffer can be shared without comparing bytes.
    if (trimmed->size() == whole->size()) return whole;
    return SharedText(std::make_shared<const std::string>(*trimmed));
}

// Carries no log prefix, because the last error takes the bare text; callers that log or return it
// put the prefix in front.
std::string oversize_text(std::string_view kind, std::string_view size, std::size_t limit) {
    std::string text(OVERSIZE_TEXT_START);
    text.append(kind).append(OVERSIZE_TEXT_END);
    text.append(" (").append(size).append(", limit ").append(std::to_string(limit)).append(" bytes)");
    return text;
}

// A single buffer shared by every snapshot that needs a filler, so filling in an empty array under
// the lock allocates nothing.
const SharedText& empty_array_text() {
    static const SharedText text = std::make_shared<const std::string>(EMPTY_ARRAY);
    return text;
}

// Texts that are null count as zero.
std::uint64_t combined_length(const Snapshot& snapshot) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const SharedText* text :
         {&snapshot.veterans, &snapshot.rental_guests, &snapshot.event_rental_guests, &snapshot.favorites}) {
        if (!*text) continue;
        const std::uint64_t length = (*text)->size();
        // Compares against the room left instead of adding first, which could wrap: with 10 left
        // below the maximum, a length of 20 gives the maximum.
        total = length > saturated - total ? saturated : total + length;
    }
    return total;
}

}  // namespace

Result<std::string_view> validate_snapshot_text(std::string_view text, std::string_view kind) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // The empty test must come first, since front and back are undefined on an empty view. A lone
    // bracket fails one of the two ends, so an accepted text has at least two bytes.
    if (trimmed.empty() || trimmed.front() != '[' || trimmed.back() != ']') {
        std::string message = line(INVALID_LINE_START, kind, INVALID_LINE_END);
        host::log_line(message);
        return fail(std::move(message));
    }
    // This limit is 256 bytes above the one for the total, so passing here is not enough: a text
    // of 33554000 bytes passes, then publish refuses it.
    if (trimmed.size() > MAX_SNAPSHOT_TEXT) {
        const std::string size = std::to_string(trimmed.size()) + " bytes";
        report_oversized(kind, size, MAX_SNAPSHOT_TEXT);
        return fail(std::string(LOG_PREFIX).append(oversize_text(kind, size, MAX_SNAPSHOT_TEXT)));
    }
    return trimmed;
}

void report_oversized(std::string_view kind, std::string_view size, std::size_t limit) {
    const std::string text = oversize_text(kind, size, limit);
    host::log_line(std::string(LOG_PREFIX).append(text));
    host::set_last_error(text);
}

PublishOutcome SnapshotStore::publish_veterans(PublishedText text) {
    Result<SharedText> veterans = validated(text, VETERAN_KIND);
    if (!veterans) return PublishOutcome::refused;
    const Update updates[] = {{&Snapshot::veterans, std::move(*veterans)}};
    return publish(updates, VETERAN_UPDATE);
}

// Both texts are validated before anything is stored, so one bad text refuses the pair and the
// good one is not kept either.
PublishOutcome SnapshotStore::publish_guests(std::optional<PublishedText> rental_text,
                                             std::optional<PublishedText> event_rental_text) {
    Update updates[2];
    std::size_t count = 0;
    if (rental_text) {
        Result<SharedText> rental = validated(*rental_text, RENTAL_KIND);
        if (!rental) return PublishOutcome::refused;
        updates[count++] = {&Snapshot::rental_guests, std::move(*rental)};
    }
    if (event_rental_text) {
        Result<SharedText> event_rental = validated(*event_rental_text, EVENT_RENTAL_KIND);
        if (!event_rental) return PublishOutcome::refused;
        updates[count++] = {&Snapshot::event_rental_guests, std::move(*event_rental)};
    }
    // Neither text given: nothing to set, and an empty store is not given contents for nothing.
    if (count == 0) return PublishOutcome::unchanged;
    // Passes only the filled entries; an unused one holds a null text, which publish would
    // dereference.
    return publish(std::span<const Update>(updates, count), GUEST_UPDATE);
}

PublishOutcome SnapshotStore::publish_favorites(PublishedText text) {
    Result<SharedText> favorites = validated(text, FAVORITE_KIND);
    if (!favorites) return PublishOutcome::refused;
    const Update updates[] = {{&Snapshot::favorites, std::move(*favorites)}};
    return publish(updates, FAVORITE_UPDATE);
}

// Every update must carry a non-null text. All updates of one call are stored under one revision
// or not at all.
PublishOutcome SnapshotStore::publish(std::span<const Update> updates, std::string_view oversize_kind) {
    const SharedText& empty_array = empty_array_text();
    // Declared before the lock: whatever the store lets go of is released after unlocking.
    Snapshot candidate;
    PublishOutcome outcome = PublishOutcome::stored;
    std::uint64_t total = 0;
    std::uint64_t given = 0;
    for (const Update& update : updates) given += update.text->size();
    {
        std::lock_guard lock(mutex_);
        // Veterans serves as the mark of a filled store, because every stored publish leaves it
        // non-null, if only as the empty array set below.
        const bool holds_contents = contents_.veterans != nullptr;
        candidate = contents_;
        for (const Update& update : updates) candidate.*update.member = update.text;
        if (!candidate.veterans) candidate.veterans = empty_array;

        total = combined_length(candidate);
        if (total > MAX_SNAPSHOT_TOTAL) {
            outcome = PublishOutcome::refused;
        } else {
            // Starts false on an empty store, so a first publish counts as a change even when its
            // text is just an empty array.
            bool unchanged = holds_contents;
            for (const Update& update : updates) {
                const SharedText& stored = contents_.*update.member;
                // A member that was never set is null and counts as different, so setting it to an
                // empty array still makes a new revision.
                unchanged = unchanged && stored && *stored == *update.text;
            }
            if (unchanged) {
                outcome = PublishOutcome::unchanged;
            } else {
                // Yields the value before the increment: the first stored contents get revision 1,
                // and 0 remains the mark of an empty store. Relaxed order is enough because the
                // mutex already orders the publishers.
                candidate.revision = revision_counter_.fetch_add(1, std::memory_order_relaxed);
                // After the swap the candidate holds the old contents, whose references are
                // dropped when the function returns.
                std::swap(contents_, candidate);
            }
        }
    }
    if (outcome == PublishOutcome::refused) {
        // The total exceeds the given bytes when other members, or the filler array, add to it:
        // 2000000 given beside 32000000 stored reads "34000000 bytes with the stored texts".
        const std::string size = std::to_string(total) + (total > given ? " bytes with the stored texts" : " bytes");
        report_oversized(oversize_kind, size, MAX_SNAPSHOT_TOTAL);
    }
    // The mutex is not recursive, so a listener that reads the snapshot would deadlock if called
    // while it was held.
    if (outcome == PublishOutcome::stored && change_listener_) change_listener_();
    return outcome;
}

// The returned references keep their buffers alive, so a reader can go on using them after a later
// publish replaces the contents.
Snapshot SnapshotStore::read_snapshot() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

SnapshotStore& snapshot_store() {
    static SnapshotStore* store = new SnapshotStore();  // never destroyed: the bridge thread is never joined
    return *store;
}

}  // namespace corvantile::store
