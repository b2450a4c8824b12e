#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/status_record.h"
#include "store/snapshot_store.h"
#include "testkit/fake_host.h"

namespace corvantile::store {
namespace {

using testkit::FakeHost;

// Builds a text of exactly `length` bytes, brackets included, so array_text(4) is "[11]". The
// length must be at least 2: with 1 the closing bracket overwrites the opening one, and an empty
// string has no front.
std::string array_text(std::size_t length, char filler = '1') {
    std::string text(length, filler);
    text.front() = '[';
    text.back() = ']';
    return text;
}

// Makes an absent text visibly different from an empty one in a failed comparison.
std::string text_of(const SharedText& text) { return text ? *text : std::string("<absent>"); }

class SnapshotStoreTest : public testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        // The fake host is shared by the tests, so lines logged by an earlier one would otherwise
        // show up in `logs`.
        FakeHost::instance().clear_logs();
    }
    std::vector<std::string> logs() const { return FakeHost::instance().log_messages(); }

    SnapshotStore store;
};

TEST_F(SnapshotStoreTest, StartsWithoutContents) {
    const Snapshot snapshot = store.read_snapshot();
    // Absent is a null pointer and not "[]", so a reader can tell that nothing was published yet.
    // Revision 0 goes with that state.
    EXPECT_FALSE(snapshot.veterans);
    EXPECT_FALSE(snapshot.rental_guests);
    EXPECT_FALSE(snapshot.event_rental_guests);
    EXPECT_FALSE(snapshot.favorites);
    EXPECT_EQ(snapshot.revision, 0u);
}

TEST_F(SnapshotStoreTest, FavoritesIntoAnEmptyStoreCreateEmptyVeteransAtRevisionOne) {
    EXPECT_EQ(store.publish_favorites(R"([{"trained_chara_id":7}])"), PublishOutcome::stored);
    const Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.veterans), "[]");
    EXPECT_EQ(text_of(snapshot.favorites), R"([{"trained_chara_id":7}])");
    EXPECT_FALSE(snapshot.rental_guests);
    EXPECT_FALSE(snapshot.event_rental_guests);
    EXPECT_EQ(snapshot.revision, 1u);
}

TEST_F(SnapshotStoreTest, EmptyVeteransIntoAnEmptyStoreAreAChange) {
    EXPECT_EQ(store.publish_veterans("[]"), PublishOutcome::stored);
    EXPECT_EQ(store.read_snapshot().revision, 1u);
    EXPECT_EQ(store.publish_veterans("[]"), PublishOutcome::unchanged);
    EXPECT_EQ(store.read_snapshot().revision, 1u);
}

TEST_F(SnapshotStoreTest, RevisionsGrowAcrossKindsAndOnlyOnChange) {
    EXPECT_EQ(store.publish_veterans("[1]"), PublishOutcome::stored);
    EXPECT_EQ(store.publish_veterans("[1]"), PublishOutcome::unchanged);
    // Trimming comes before the comparison, so white space alone does not make a new revision.
    EXPECT_EQ(store.publish_veterans(" [1]\n"), PublishOutcome::unchanged);
    EXPECT_EQ(store.read_snapshot().revision, 1u);

    EXPECT_EQ(store.publish_guests("[2]", std::nullopt), PublishOutcome::stored);
    EXPECT_EQ(store.publish_favorites("[3]"), PublishOutcome::stored);
    EXPECT_EQ(store.publish_favorites("{}"), PublishOutcome::refused);  // takes no revision
    EXPECT_EQ(store.publish_veterans("[4]"), PublishOutcome::stored);

    const Snapshot snapshot = store.read_snapshot();
    // One counter serves the three kinds: roster 1, guests 2, favourites 3, nothing for the
    // refused text, roster 4.
    EXPECT_EQ(snapshot.revision, 4u);
    EXPECT_EQ(text_of(snapshot.veterans), "[4]");
    EXPECT_EQ(text_of(snapshot.rental_guests), "[2]");
    EXPECT_FALSE(snapshot.event_rental_guests);
    EXPECT_EQ(text_of(snapshot.favorites), "[3]");
}

TEST_F(SnapshotStoreTest, GuestPublishSetsOnlyTheGivenTexts) {
    ASSERT_EQ(store.publish_guests("[\"r1\"]", "[\"e1\"]"), PublishOutcome::stored);

    // A missing argument means "leave this text as it is", not "clear it", so the rental text
    // survives.
    EXPECT_EQ(store.publish_guests(std::nullopt, "[\"e2\"]"), PublishOutcome::stored);
    Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.rental_guests), "[\"r1\"]");
    EXPECT_EQ(text_of(snapshot.event_rental_guests), "[\"e2\"]");
    EXPECT_EQ(snapshot.revision, 2u);

    // Only the members it sets are compared: the same rental text alone changes nothing.
    EXPECT_EQ(store.publish_guests("[\"r1\"]", std::nullopt), PublishOutcome::unchanged);
    // One of two set members differs: a change.
    EXPECT_EQ(store.publish_guests("[\"r1\"]", "[\"e3\"]"), PublishOutcome::stored);
    snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.event_rental_guests), "[\"e3\"]");
    EXPECT_EQ(snapshot.revision, 3u);
    // The first guest publish went into an empty store and created the empty roster, just as
    // favourites do.
    EXPECT_EQ(text_of(snapshot.veterans), "[]");

    // With neither text given there is nothing to compare, which counts as unchanged and is not
    // logged.
    EXPECT_EQ(store.publish_guests(std::nullopt, std::nullopt), PublishOutcome::unchanged);
    EXPECT_EQ(store.read_snapshot().revision, 3u);
    EXPECT_TRUE(logs().empty());
}

TEST_F(SnapshotStoreTest, GuestPublishWithOneInvalidTextIsDroppedWhole) {
    ASSERT_EQ(store.publish_guests("[\"r1\"]", "[\"e1\"]"), PublishOutcome::stored);
    // The rental text is valid and new, yet it is not stored either: both texts have to pass
    // before one of them is written. Only the invalid kind is named in the log.
    EXPECT_EQ(store.publish_guests("[\"r2\"]", "{}"), PublishOutcome::refused);
    EXPECT_EQ(logs(), std::vector<std::string>{
                          "[corvantile] ignored invalid event rental snapshot (expected JSON array)"});
    const Snapshot snapshot = store.read_snapshot();
    EXPECT_EQ(text_of(snapshot.rental_guests), "[\"r1\"]");
    EXPECT_EQ(text_of(snapshot.event_rental_guests), "[\"e1\"]");
    EXPECT_EQ(snapshot.revision, 1u);
}

TEST_F(SnapshotStoreTest, StoresTextsTrimmedOfWhiteSpace) {
    // The last three bytes are the UTF-8 form of the ideographic space U+3000, so trimming goes
    // beyond ASCII white space.
    ASSERT_EQ(store.publish_veterans(" \r\n\t[{\"a\":1}]\n \xE3\x80\x80"), PublishOutcome::stored);
    EXPECT_EQ(text_of(store.read_snapshot().veterans), "[{\"a\":1}]");
}

TEST(SnapshotTextValidation, RefusesTextsThatAreNotArraysWithTheKindInTheLogLine) {
    testkit::bind_fake_host();
    struct Case {
        std::string text;
        std::string_view kind;
    };
    // Empty and blank texts, an object, a missing closing or opening bracket, a lone closing
    // bracket, and a string that merely contains brackets. The kinds vary to show that the log
    // line takes its wording from the argument.
    const Case cases[] = {
        {"", VETERAN_KIND},       {" \n ", RENTAL_KIND},    {"{}", EVENT_RENTAL_KIND},
        {"[1,2", FAVORITE_KIND},  {"1,2]", VETERAN_KIND},   {"]", VETERAN_KIND},
        {"\"[]\"", VETERAN_KIND},
    };
    for (const Case& c : cases) {
        // Cleared on each turn, so the comparison below also proves that a refusal logs exactly
        // one line.
        FakeHost::instance().clear_logs();
        const Result<std::string_view> result = validate_snapshot_text(c.text, c.kind);
        const std::string expected =
            "[corvantile] ignored invalid " + std::string(c.kind) + " snapshot (expected JSON array)";
        EXPECT_FALSE(result) << c.text;
        EXPECT_EQ(FakeHost::instance().log_messages(), std::vector<std::string>{expected}) << c.text;
    }
    // Still holds the line of the last case, because clearing happens at the start of a turn.
    const std::vector<testkit::LoggedLine> lines = FakeHost::instance().logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].target, "corvantile-companion");

    FakeHost::instance().clear_logs();
    // Here the first and the last character are the same bracket, so a check of both ends must
    // also ask for two characters.
    const Result<std::string_view> single = validate_snapshot_text("[", VETERAN_KIND);
    EXPECT_FALSE(single);
    EXPECT_EQ(FakeHost::instance().log_messages().size(), 1u);
}

// A refusal for size is never silent: the log line and the menu's last error give the text's size
// and the limit.
TEST(SnapshotTextValidation, AcceptsTheLongestTextAfterTrimmingAndRefusesOneByteMore) {
    testkit::bind_fake_host();
    FakeHost::instance().clear_logs();
    // The last error is kept outside the store and the log, so it needs a reset of its own.
    host::set_last_error("");

    // With two spaces and a line break the input is 3 bytes over the limit; it passes because the
    // size is taken after trimming.
    const std::string longest = "  " + array_text(MAX_SNAPSHOT_TEXT) + "\n";
    const Result<std::string_view> accepted = validate_snapshot_text(longest, VETERAN_KIND);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->size(), MAX_SNAPSHOT_TEXT);
    EXPECT_TRUE(FakeHost::instance().log_messages().empty());
    EXPECT_EQ(host::status_record().last_error(), "");

    // One byte over: 33554176 + 1 = 33554177, the size both messages report.
    const std::string too_long = array_text(MAX_SNAPSHOT_TEXT + 1);
    EXPECT_FALSE(validate_snapshot_text(too_long, FAVORITE_KIND));
    EXPECT_EQ(FakeHost::instance().log_messages(),
              std::vector<std::string>{"[corvantile] ignored favorite snapshot larger than bridge limit "
                                       "(33554177 bytes, limit 33554176 bytes)"});
    EXPECT_EQ(host::status_record().last_error(),
              "ignored favorite snapshot larger than bridge limit (33554177 bytes, limit 33554176 bytes)");
}

// For each operation: the other members fill the store so that the operation's text brings the
// total exactly to the limit (stored) or one byte over it (refused with the operation's line).
TEST_F(SnapshotStoreTest, RefusesAChangeThatMakesTheCombinedLengthExceedTheLimit) {
    enum class Operation { veterans, guests, favorites };
    struct Case {
        Operation operation;
        std::string oversize_line;
    };
    const Case cases[] = {
        {Operation::veterans, "ignored veteran snapshot larger than bridge limit"},
        {Operation::guests, "ignored guest snapshot larger than bridge limit"},
        {Operation::favorites, "ignored favorite snapshot larger than bridge limit"},
    };
    // The size reported is the total the store would have reached, not the length of the refused
    // text.
    const std::string sizes = " (33553921 bytes with the stored texts, limit 33553920 bytes)";
    // A quarter is 33553920 / 4 = 8388480 bytes. Three stored quarters make 25165440, so the
    // fourth text fits at 8388480 bytes and is refused at 8388481. Taking the remainder by
    // subtraction keeps the sum exact even for a limit that four does not divide.
    constexpr std::size_t quarter = MAX_SNAPSHOT_TOTAL / 4;
    for (const Case& c : cases) {
        SnapshotStore filled;
        const std::string part = array_text(quarter);
        const std::string remainder = array_text(MAX_SNAPSHOT_TOTAL - 3 * quarter);
        const std::string over = array_text(MAX_SNAPSHOT_TOTAL - 3 * quarter + 1);
        // Sends the text through the operation under test. For guests it goes in as the event
        // text, the member left free by the setup below.
        auto publish = [&](const std::string& text) {
            switch (c.operation) {
                case Operation::veterans: return filled.publish_veterans(text);
                case Operation::guests: return filled.publish_guests(std::nullopt, text);
                case Operation::favorites: return filled.publish_favorites(text);
            }
            return PublishOutcome::refused;
        };
        // Fills the three members that the operation does not set. When the roster is the one
        // under test, the other publishes have created it as "[]"; those 2 bytes do not count in
        // the expected total, because the new text replaces them.
        if (c.operation != Operation::veterans) {
            ASSERT_EQ(filled.publish_veterans(part), PublishOutcome::stored);
        }
        if (c.operation == Operation::guests) {
            ASSERT_EQ(filled.publish_guests(part, std::nullopt), PublishOutcome::stored);
        } else {
            ASSERT_EQ(filled.publish_guests(part, part), PublishOutcome::stored);
        }
        if (c.operation != Operation::favorites) {
            ASSERT_EQ(filled.publish_favorites(part), PublishOutcome::stored);
        }
        // Taken after the setup, as the number of publishes that lead here differs between the
        // cases.
        const std::uint64_t revision = filled.read_snapshot().revision;

        FakeHost::instance().clear_logs();
        host::set_last_error("");
        EXPECT_EQ(publish(over), PublishOutcome::refused);
        EXPECT_EQ(logs(), std::vector<std::string>{"[corvantile] " + c.oversize_line + sizes});
        EXPECT_EQ(host::status_record().last_error(), c.oversize_line + sizes);
        // A refusal takes no revision.
        EXPECT_EQ(filled.read_snapshot().revision, revision);

        // The exact fit goes in right after the refusal, so the refused text left nothing behind
        // in the total.
        EXPECT_EQ(publish(remainder), PublishOutcome::stored);
        const Snapshot snapshot = filled.read_snapshot();
        EXPECT_EQ(snapshot.revision, revision + 1);
        EXPECT_EQ(snapshot.veterans->size() + snapshot.rental_guests->size() + snapshot.event_rental_guests->size() +
                      snapshot.favorites->size(),
                  MAX_SNAPSHOT_TOTAL);
    }
}

// Veterans alone may fill the whole combined limit; one byte more is refused with its size.
TEST_F(SnapshotStoreTest, VeteransAloneAtTheCombinedLimitAreStoredAndOneByteOverIsRefused) {
    host::set_last_error("");
    EXPECT_EQ(store.publish_veterans(array_text(MAX_SNAPSHOT_TOTAL + 1)), PublishOutcome::refused);
    const std::string refusal =
        "ignored veteran snapshot larger than bridge limit (33553921 bytes, limit 33553920 bytes)";
    EXPECT_EQ(logs(), std::vector<std::string>{"[corvantile] " + refusal});
    EXPECT_EQ(host::status_record().last_error(), refusal);
    EXPECT_FALSE(store.read_snapshot().veterans);

    EXPECT_EQ(store.publish_veterans(array_text(MAX_SNAPSHOT_TOTAL)), PublishOutcome::stored);
    EXPECT_EQ(store.read_snapshot().veterans->size(), MAX_SNAPSHOT_TOTAL);
}

// The store keeps the buffer a publisher hands over: the capture's text is never copied, neither
// to be stored nor to be found unchanged.
TEST_F(SnapshotStoreTest, KeepsTheBufferItIsGivenAndComparesWithoutCopying) {
    const SharedText veterans = std::make_shared<const std::string>("[{\"trained_chara_id\":1}]");
    ASSERT_EQ(store.publish_veterans(veterans), PublishOutcome::stored);
    EXPECT_EQ(store.read_snapshot().veterans, veterans);

    const SharedText same = std::make_shared<const std::string>(*veterans);
    EXPECT_EQ(store.publish_veterans(same), PublishOutcome::unchanged);
    EXPECT_EQ(store.read_snapshot().veterans, veterans);
    EXPECT_EQ(same.use_count(), 1);  // an unchanged text is not kept

    const SharedText guests = std::make_shared<const std::string>("[2]");
    const SharedText favorites = std::make_shared<const std::string>("[3]");
    ASSERT_EQ(store.publish_guests(guests, std::nullopt), PublishOutcome::stored);
    ASSERT_EQ(store.publish_favorites(favorites), PublishOutcome::stored);
    EXPECT_EQ(store.read_snapshot().rental_guests, guests);
    EXPECT_EQ(store.read_snapshot().favorites, favorites);

    // A text with white space around it is stored trimmed, in a buffer of its own.
    const SharedText spaced = std::make_shared<const std::string>(" [4]\n");
    ASSERT_EQ(store.publish_veterans(spaced), PublishOutcome::stored);
    EXPECT_EQ(text_of(store.read_snapshot().veterans), "[4]");
}

TEST_F(SnapshotStoreTest, ReadersShareTheTextsAndKeepThemAfterReplacement) {
    ASSERT_EQ(store.publish_veterans("[\"first\"]"), PublishOutcome::stored);
    const Snapshot held = store.read_snapshot();
    // Two reads give the same address: a snapshot costs a reference, not a copy of a text that may
    // be many megabytes long.
    EXPECT_EQ(store.read_snapshot().veterans.get(), held.veterans.get());

    ASSERT_EQ(store.publish_veterans("[\"second\"]"), PublishOutcome::stored);
    EXPECT_EQ(*held.veterans, "[\"first\"]");
    // The held snapshot is now the only owner. The store dropped its reference on replacement, so
    // an old text is freed as soon as its last reader lets go.
    EXPECT_EQ(held.veterans.use_count(), 1);
    EXPECT_EQ(text_of(store.read_snapshot().veterans), "[\"second\"]");
}

TEST_F(SnapshotStoreTest, ConcurrentReadersSeeWholeSnapshotsWithGrowingRevisions) {
    constexpr int publishes = 2000;
    std::atomic<bool> done{false};
    // A failed ASSERT leaves only this lambda, so the reader ends early and the join below still
    // returns.
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const Snapshot snapshot = store.read_snapshot();
            ASSERT_GE(snapshot.revision, last);
            last = snapshot.revision;
            if (snapshot.veterans) {
                // Veterans "[n]" are always published before the favourites "[n]".
                ASSERT_GE(std::stoi(snapshot.veterans->substr(1)),
                          snapshot.favorites ? std::stoi(snapshot.favorites->substr(1)) : 0);
            }
        }
    });
    // Each round's text differs from the one before, so no publish is found unchanged and each
    // takes a revision.
    for (int i = 1; i <= publishes; ++i) {
        const std::string text = "[" + std::to_string(i) + "]";
        EXPECT_EQ(store.publish_veterans(text), PublishOutcome::stored);
        EXPECT_EQ(store.publish_favorites(text), PublishOutcome::stored);
    }
    // Must come before the join, as the reader loops until it sees the flag.
    done = true;
    reader.join();
    // Two publishes in each of 2000 rounds give revision 4000.
    EXPECT_EQ(store.read_snapshot().revision, static_cast<std::uint64_t>(2 * publishes));
}

TEST_F(SnapshotStoreTest, TellsItsListenerOfEveryNewRevisionOnceTheLockIsReleased) {
    std::vector<std::uint64_t> told;  // the revision the listener could read, once per call
    // The listener reads the store from inside the callback. Called with a plain mutex still held,
    // it would deadlock here, and called before the change was in place, it would see the old
    // revision.
    store.set_change_listener([&] { told.push_back(store.read_snapshot().revision); });
    EXPECT_EQ(store.publish_veterans("[1]"), PublishOutcome::stored);
    EXPECT_EQ(store.publish_veterans("[1]"), PublishOutcome::unchanged);
    EXPECT_EQ(store.publish_veterans("{}"), PublishOutcome::refused);
    EXPECT_EQ(store.publish_guests("[2]", "[3]"), PublishOutcome::stored);
    EXPECT_EQ(store.publish_favorites("[4]"), PublishOutcome::stored);
    // The unchanged and the refused publish make no call, and the guest publish makes one although
    // it sets two texts. The list is read without waiting, so the calls must be over when the
    // publishes return.
    EXPECT_EQ(told, (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace corvantile::store
