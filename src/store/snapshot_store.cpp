#include "store/snapshot_store.h"

#include <limits>

#include "host/host_api.h"
#include "support/text.h"

namespace corvantile::store {
namespace {

constexpr std::string_view INVALID_LINE_START = "[corvantile] ignored invalid ";
constexpr std::string_view INVALID_LINE_END = " snapshot (expected JSON array)";
constexpr std::string_view OVERSIZE_LINE_START = "[corvantile] ignored ";
constexpr std::string_view OVERSIZE_LINE_END = " snapshot larger than bridge limit";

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

// Allocated and filled before the store's lock is taken, so the lock never covers a copy.
Result<SharedText> validated_copy(std::string_view text, std::string_view kind) {
    Result<std::string_view> trimmed = validate_snapshot_text(text, kind);
    if (!trimmed) return fail(trimmed.error());
    return SharedText(std::make_shared<const std::string>(*trimmed));
}

const SharedText& empty_array_text() {
    static const SharedText text = std::make_shared<const std::string>(EMPTY_ARRAY);
    return text;
}

std::uint64_t combined_length(const Snapshot& snapshot) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const SharedText* text :
         {&snapshot.veterans, &snapshot.rental_guests, &snapshot.event_rental_guests, &snapshot.favorites}) {
        if (!*text) continue;
        const std::uint64_t length = (*text)->size();
        total = length > saturated - total ? saturated : total + length;
    }
    return total;
}

}  // namespace

Result<std::string_view> validate_snapshot_text(std::string_view text, std::string_view kind) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || trimmed.front() != '[' || trimmed.back() != ']') {
        std::string message = line(INVALID_LINE_START, kind, INVALID_LINE_END);
        host::log_line(message);
        return fail(std::move(message));
    }
    if (trimmed.size() > MAX_SNAPSHOT_TEXT) {
        std::string message = line(OVERSIZE_LINE_START, kind, OVERSIZE_LINE_END);
        host::log_line(message);
        return fail(std::move(message));
    }
    return trimmed;
}

PublishOutcome SnapshotStore::publish_veterans(std::string_view text) {
    Result<SharedText> veterans = validated_copy(text, VETERAN_KIND);
    if (!veterans) return PublishOutcome::refused;
    const Update updates[] = {{&Snapshot::veterans, std::move(*veterans)}};
    return publish(updates, VETERAN_UPDATE);
}

PublishOutcome SnapshotStore::publish_guests(std::optional<std::string_view> rental_text,
                                             std::optional<std::string_view> event_rental_text) {
    Update updates[2];
    std::size_t count = 0;
    if (rental_text) {
        Result<SharedText> rental = validated_copy(*rental_text, RENTAL_KIND);
        if (!rental) return PublishOutcome::refused;
        updates[count++] = {&Snapshot::rental_guests, std::move(*rental)};
    }
    if (event_rental_text) {
        Result<SharedText> event_rental = validated_copy(*event_rental_text, EVENT_RENTAL_KIND);
        if (!event_rental) return PublishOutcome::refused;
        updates[count++] = {&Snapshot::event_rental_guests, std::move(*event_rental)};
    }
    // Neither text given: nothing to set, and an empty store is not given contents for nothing.
    if (count == 0) return PublishOutcome::unchanged;
    return publish(std::span<const Update>(updates, count), GUEST_UPDATE);
}

PublishOutcome SnapshotStore::publish_favorites(std::string_view text) {
    Result<SharedText> favorites = validated_copy(text, FAVORITE_KIND);
    if (!favorites) return PublishOutcome::refused;
    const Update updates[] = {{&Snapshot::favorites, std::move(*favorites)}};
    return publish(updates, FAVORITE_UPDATE);
}

PublishOutcome SnapshotStore::publish(std::span<const Update> updates, std::string_view oversize_kind) {
    const SharedText& empty_array = empty_array_text();
    // Declared before the lock: whatever the store lets go of is released after unlocking.
    Snapshot candidate;
    PublishOutcome outcome = PublishOutcome::stored;
    {
        std::lock_guard lock(mutex_);
        const bool holds_contents = contents_.veterans != nullptr;
        candidate = contents_;
        for (const Update& update : updates) candidate.*update.member = update.text;
        if (!candidate.veterans) candidate.veterans = empty_array;

        if (combined_length(candidate) > MAX_SNAPSHOT_TOTAL) {
            outcome = PublishOutcome::refused;
        } else {
            bool unchanged = holds_contents;
            for (const Update& update : updates) {
                const SharedText& stored = contents_.*update.member;
                unchanged = unchanged && stored && *stored == *update.text;
            }
            if (unchanged) {
                outcome = PublishOutcome::unchanged;
            } else {
                candidate.revision = revision_counter_.fetch_add(1, std::memory_order_relaxed);
                std::swap(contents_, candidate);
            }
        }
    }
    if (outcome == PublishOutcome::refused) host::log_line(line(OVERSIZE_LINE_START, oversize_kind, OVERSIZE_LINE_END));
    if (outcome == PublishOutcome::stored && change_listener_) change_listener_();
    return outcome;
}

Snapshot SnapshotStore::read_snapshot() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

SnapshotStore& snapshot_store() {
    static SnapshotStore* store = new SnapshotStore();  // never destroyed: the bridge thread is never joined
    return *store;
}

}  // namespace corvantile::store
