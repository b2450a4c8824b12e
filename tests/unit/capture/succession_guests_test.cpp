// The succession screen's guest capture as the pumps run it before the parent step: which lists it
// reads, once per shown screen, and what it publishes and logs.
#include "capture/succession_guests.h"
#include "il2cpp/obscured.h"

#include "capture/enum_name_cache.h"
#include "capture/serializer.h"
#include "il2cpp/exports.h"
#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::IsEmpty;
using testkit::CareerStartScreen;
using testkit::FakeHost;

class SuccessionGuestsTest : public DriverFixture {
public:
    void SetUp() override {
        DriverFixture::SetUp();
        install_parent_resolver();
        screen.shown(view.succession_step);
    }

    CareerStartScreen view = career.new_screen();
};

TEST_F(SuccessionGuestsTest, CapturesTheScreensRentalListsOncePerShownScreen) {
    rental_capture = capture::ScreenGuests{R"([{"trained_chara_id":8},{"trained_chara_id":9}])", 2};
    event_capture = capture::ScreenGuests{R"([{"trained_chara_id":5}])", 1};
    run_parent_step();

    const ParentLayout& layout = parent_resolver.layout();
    ASSERT_EQ(capture_calls.size(), 2u);
    EXPECT_EQ(capture_calls[0].entry, view.entry);
    EXPECT_EQ(capture_calls[0].parent_array_offset, layout.rental_parents_offset);
    EXPECT_EQ(capture_calls[0].user_array_offset, layout.rental_users_offset);
    EXPECT_EQ(capture_calls[0].source, "rental");
    EXPECT_EQ(capture_calls[1].parent_array_offset, layout.event_parents_offset);
    EXPECT_EQ(capture_calls[1].user_array_offset, layout.event_users_offset);
    EXPECT_EQ(capture_calls[1].source, "event_rental");
    const store::Snapshot snapshot = store.read_snapshot();
    ASSERT_TRUE(snapshot.rental_guests && snapshot.event_rental_guests);
    EXPECT_EQ(*snapshot.rental_guests, rental_capture->text);
    EXPECT_EQ(*snapshot.event_rental_guests, event_capture->text);
    EXPECT_TRUE(FakeHost::instance().logged("[legacy rentals] captured 2 friend and 1 event veterans"));

    run_parent_step();
    EXPECT_EQ(capture_calls.size(), 2u);

    screen.shown(view.succession_step);  // shown again: the same step object is a new screen
    run_parent_step();
    EXPECT_EQ(capture_calls.size(), 4u);

    const CareerStartScreen next = career.new_screen();
    screen.shown(next.succession_step);
    run_parent_step();
    ASSERT_EQ(capture_calls.size(), 6u);
    EXPECT_EQ(capture_calls[5].entry, next.entry);
}

TEST_F(SuccessionGuestsTest, TheScreenGuestCaptureTurnsTheListsIntoGuestRecords) {
    capture::EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    capture::ManagedObjectSerializer serializer(il2cpp::api_tables(), enums, decoders);
    capture::SuccessionGuestCapture screen_guests{
        screen,
        [&](il2cpp::Object* entry, std::size_t parent_offset, std::size_t user_offset, std::string_view source) {
            return capture::capture_screen_guests(entry, parent_offset, user_offset, source, il2cpp::optional_api(),
                                                  serializer);
        },
        store};
    career.set_rentals(view.entry, {game.new_trained_chara_data(8, 900)}, {career.new_rental_user(900, u"Mina")});
    career.set_event_rentals(view.entry, {game.new_trained_chara_data(5, 0)}, {});
    selection::run_parent_step(parents, screen_guests);

    EXPECT_TRUE(FakeHost::instance().logged("[legacy rentals] captured 1 friend and 1 event veterans"));
    const store::Snapshot snapshot = store.read_snapshot();
    ASSERT_TRUE(snapshot.rental_guests && snapshot.event_rental_guests);
    const nlohmann::json rentals = nlohmann::json::parse(*snapshot.rental_guests);
    ASSERT_EQ(rentals.size(), 1u);
    EXPECT_EQ(rentals[0]["trained_chara_id"], 8);
    EXPECT_EQ(rentals[0]["_corvantile_owner_viewer_id"], 900);
    EXPECT_EQ(rentals[0]["_corvantile_owner_name"], "Mina");
    EXPECT_EQ(rentals[0]["_corvantile_source"], "rental");
    const nlohmann::json events = nlohmann::json::parse(*snapshot.event_rental_guests);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["trained_chara_id"], 5);
    EXPECT_EQ(events[0]["_corvantile_owner_name"], "Event rental");
}

TEST_F(SuccessionGuestsTest, AFailedListCaptureIsRetriedOnTheNextPump) {
    rental_capture = capture::ScreenGuests{R"([{"trained_chara_id":8}])", 1};
    run_parent_step();
    EXPECT_TRUE(FakeHost::instance().logged("[legacy rentals] captured 1 friend and 0 event veterans"));
    EXPECT_FALSE(store.read_snapshot().event_rental_guests);

    FakeHost::instance().clear_logs();
    event_capture = capture::ScreenGuests{"[]", 0};
    run_parent_step();
    ASSERT_EQ(capture_calls.size(), 3u);
    EXPECT_EQ(capture_calls[2].source, "event_rental");
    EXPECT_TRUE(FakeHost::instance().logged("[legacy rentals] captured 0 friend and 0 event veterans"));
    EXPECT_EQ(*store.read_snapshot().rental_guests, rental_capture->text);

    run_parent_step();
    EXPECT_EQ(capture_calls.size(), 3u);
}

TEST_F(SuccessionGuestsTest, NothingCapturedPublishesAndLogsNothing) {
    run_parent_step();
    run_parent_step();
    EXPECT_EQ(capture_calls.size(), 4u);
    EXPECT_EQ(store.read_snapshot().revision, 0u);
    for (const std::string& line : FakeHost::instance().log_messages())
        EXPECT_FALSE(line.starts_with("[legacy rentals]")) << line;
}

TEST_F(SuccessionGuestsTest, AnUnreadableEntrySkipsTheCapture) {
    runtime.set_field<il2cpp::Object*>(view.succession_step, "_partsSuccessionSelect", nullptr);
    rental_capture = capture::ScreenGuests{"[]", 0};
    run_parent_step();
    EXPECT_THAT(capture_calls, IsEmpty());
}

}  // namespace
}  // namespace corvantile::selection
