#pragma once
// The succession screen's guest capture: once per shown screen, the friend and event rental lists
// that the screen's entry object holds become guest records in the snapshot store. A list that
// could not be read is tried again on the next call; the pump calls it before its parent step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "capture/guest_capture.h"
#include "game/succession_screen.h"
#include "il2cpp/api.h"
#include "store/snapshot_store.h"

namespace corvantile::capture {

// The shown succession step, its entry object and where the entry holds the two rental lists: the
// trained characters and the users who lend them.
struct SuccessionRentalLists {
    il2cpp::Object* step = nullptr;
    il2cpp::Object* entry = nullptr;
    std::size_t rental_parents_offset = 0;  // RentalTrainedCharaArray
    std::size_t rental_users_offset = 0;    // RentalUserInfoArray
    std::size_t event_parents_offset = 0;   // EventRentalTrainedCharaArray
    std::size_t event_users_offset = 0;     // EventRentalUserInfoArray
};

// The screen guest capture: (entry, parent array offset, user array offset, source word) -> the
// records as one JSON array text and their number, or nothing when the list cannot be read.
using ScreenGuestCapture = std::function<std::optional<ScreenGuests>(
    il2cpp::Object* entry, std::size_t parent_array_offset, std::size_t user_array_offset, std::string_view source)>;

class SuccessionGuestCapture {
public:
    SuccessionGuestCapture(const game::SuccessionScreen& screen, ScreenGuestCapture capture_screen_guests,
                           store::SnapshotStore& store)
        : screen_(screen), capture_screen_guests_(std::move(capture_screen_guests)), store_(store) {}

    // The game's main thread: captures each list not yet captured for this showing of the screen,
    // publishes the lists it read and logs how many guests they held.
    void capture(const SuccessionRentalLists& lists);

private:
    const game::SuccessionScreen& screen_;
    ScreenGuestCapture capture_screen_guests_;
    store::SnapshotStore& store_;

    // Per-screen capture progress, main thread only: the step each list was captured for, reset
    // whenever the screen has been shown again.
    std::uint64_t seen_show_count_ = 0;
    il2cpp::Object* rental_captured_for_ = nullptr;
    il2cpp::Object* event_captured_for_ = nullptr;
};

SuccessionGuestCapture& succession_guest_capture();

}  // namespace corvantile::capture
