#include "capture/succession_guests.h"

#include <string>

#include "host/host_api.h"

namespace corvantile::capture {
namespace {

constexpr std::string_view CAPTURED_LOG = "[legacy rentals] captured ";

}  // namespace

void SuccessionGuestCapture::capture(const SuccessionRentalLists& lists) {
    if (const std::uint64_t shown = screen_.show_count(); shown != seen_show_count_) {
        seen_show_count_ = shown;
        rental_captured_for_ = nullptr;
        event_captured_for_ = nullptr;
    }
    const bool rental_wanted = rental_captured_for_ != lists.step;
    const bool event_wanted = event_captured_for_ != lists.step;
    if (!rental_wanted && !event_wanted) return;

    std::optional<ScreenGuests> rental;
    std::optional<ScreenGuests> event_rental;
    if (rental_wanted) {
        rental = capture_screen_guests_(lists.entry, lists.rental_parents_offset, lists.rental_users_offset,
                                        RENTAL_SOURCE);
    }
    if (event_wanted) {
        event_rental = capture_screen_guests_(lists.entry, lists.event_parents_offset, lists.event_users_offset,
                                              EVENT_RENTAL_SOURCE);
    }
    if (!rental && !event_rental) return;

    store_.publish_guests(rental ? std::optional<std::string_view>(rental->text) : std::nullopt,
                          event_rental ? std::optional<std::string_view>(event_rental->text) : std::nullopt);
    if (rental) rental_captured_for_ = lists.step;
    if (event_rental) event_captured_for_ = lists.step;
    host::log_line(std::string(CAPTURED_LOG) + std::to_string(rental ? rental->count : 0) + " friend and " +
                   std::to_string(event_rental ? event_rental->count : 0) + " event veterans");
}

SuccessionGuestCapture& succession_guest_capture() {
    static SuccessionGuestCapture capture(
        game::succession_screen(),
        [](il2cpp::Object* entry, std::size_t parents, std::size_t users, std::string_view source) {
            return capture_screen_guests(entry, parents, users, source);
        },
        store::snapshot_store());
    return capture;
}

}  // namespace corvantile::capture
