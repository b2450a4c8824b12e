#include "capture/roster_hook.h"
#include "il2cpp/obscured.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/status_record.h"
#include "il2cpp/exports.h"
#include "testkit/fake_game.h"
#include "testkit/fake_game_hooks.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/veterans_fixture.h"

namespace corvantile::capture {
namespace {

using testkit::FakeHost;

struct CallbackCall {
    std::string text;
    std::uint64_t count;
    void* context;
};
std::vector<CallbackCall> callback_calls;
int callback_context;

void record_roster(const char* json, std::size_t length, std::uint64_t count, void* context) {
    callback_calls.push_back({std::string(json, length), count, context});
}

class RosterHookTest : public ::testing::Test {
public:  // the damage table below reaches into the fixture
    explicit RosterHookTest(testkit::FakeGameHookPieces pieces = {}) : game(runtime), hooks(game, pieces) {}

    void SetUp() override {
        FakeHost::instance().reset();
        ASSERT_TRUE(testkit::bind_runtime_tables());
        api = il2cpp::optional_api();
        callback_calls.clear();
        registration.register_callback(&record_roster, &callback_context);
    }

    il2cpp::Array* roster_of(std::size_t count, std::uint32_t seed = 5) {
        records = testkit::generate_veteran_records(count, seed);
        return testkit::build_veterans(runtime, hooks.roster, records);
    }

    host::StepResult install() { return install_roster_hook({required, api}); }

    testkit::FakeRuntime runtime;
    testkit::FakeGame game;
    testkit::FakeGameHooks hooks;
    const il2cpp::Il2CppApi required = runtime.required_table();
    il2cpp::OptionalIl2CppApi api;  // the start-up table, copied so that a test can take entries out
    std::vector<testkit::VeteranRecord> records;

    // Fresh pieces for the capture itself.
    EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    ManagedObjectSerializer serializer{{required, api}, enums, decoders};
    store::SnapshotStore store;
    host::ProcessFlags flags;
    RosterCallbackRegistration registration;
    VeteransCapture capture{api, serializer, store, flags, registration};
};

TEST_F(RosterHookTest, InstallPassesOverOtherOverloadsAndHooksTheRosterDelivery) {
    const host::StepResult installed = install();
    EXPECT_EQ(installed.text, "hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])");
    EXPECT_TRUE(installed.is_ready());
}

TEST_F(RosterHookTest, InstallFailuresFailTheStep) {
    struct Case {
        const char* what;
        std::function<void(RosterHookTest&)> damage;
        std::string text;
    };
    const Case cases[] = {
        {"no domain", [](RosterHookTest& t) { t.runtime.domain_available = false; }, "game image missing"},
        {"no class count", [](RosterHookTest& t) { t.api.image_get_class_count = nullptr; },
         "required IL2CPP enumeration API missing"},
        {"hook refused", [](RosterHookTest&) { FakeHost::instance().reject_hooks = true; },
         "roster hook failed: host interceptor rejected hook"},
        {"no code",
         [](RosterHookTest& t) {
             for (const auto& method : testkit::as_fake(t.game.work_trained_chara_data)->methods) {
                 if (method->name == "UpdateAll") t.runtime.set_method_code(testkit::as_handle(method.get()), nullptr);
             }
         },
         "WorkTrainedCharaData.UpdateAll code missing"},
        {"no class", [](RosterHookTest& t) { t.runtime.remove_class(t.game.work_trained_chara_data); },
         "WorkTrainedCharaData class missing"},
    };
    for (const Case& c : cases) {
        api = il2cpp::optional_api();
        runtime.domain_available = true;
        c.damage(*this);
        const host::StepResult installed = install();
        EXPECT_EQ(installed.text, c.text) << c.what;
        EXPECT_EQ(installed.state, host::StepResult::State::failed) << c.what;
    }
}

class OtherOverloadsOnlyTest : public RosterHookTest {
protected:
    static testkit::FakeGameHookPieces overloads_only() {
        testkit::FakeGameHookPieces pieces;
        pieces.update_all = false;
        return pieces;
    }
    OtherOverloadsOnlyTest() : RosterHookTest(overloads_only()) {}
};

TEST_F(OtherOverloadsOnlyTest, AnUpdateAllOfAnotherArrayTypeIsNotTheRosterDelivery) {
    const host::StepResult installed = install();
    EXPECT_EQ(installed.text, "WorkTrainedCharaData.UpdateAll(TrainedChara[]) missing");
    EXPECT_EQ(installed.state, host::StepResult::State::failed);
}

TEST_F(OtherOverloadsOnlyTest, AStaticUpdateAllIsRefused) {
    runtime.edit(game.work_trained_chara_data)
        .static_method("UpdateAll", {runtime.array_class(hooks.roster.trained_chara)}, reinterpret_cast<void*>(&record_roster));
    const host::StepResult installed = install();
    EXPECT_EQ(installed.text, "WorkTrainedCharaData.UpdateAll unexpectedly static");
    EXPECT_EQ(installed.state, host::StepResult::State::failed);
}

TEST_F(RosterHookTest, TheHookRunsTheGameFirstThenPublishesCountsAndCallsBack) {
    ASSERT_EQ(install().text, "hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])");
    roster_callback_registration().register_callback(&record_roster, &callback_context);
    il2cpp::Array* roster = roster_of(3);

    hooks.deliver_roster(roster);
    EXPECT_EQ(hooks.update_all_calls, std::vector<il2cpp::Array*>{roster});
    const std::string expected = testkit::veterans_json(records).dump();
    const store::Snapshot snapshot = store::snapshot_store().read_snapshot();
    ASSERT_NE(snapshot.veterans, nullptr);
    EXPECT_EQ(*snapshot.veterans, expected);
    EXPECT_EQ(host::process_flags().veterans_count.load(), 3u);
    ASSERT_EQ(callback_calls.size(), 1u);
    EXPECT_EQ(callback_calls[0].text, expected);
    EXPECT_EQ(callback_calls[0].count, 3u);
    EXPECT_EQ(callback_calls[0].context, &callback_context);

    // A null roster still reaches the game and changes nothing else.
    hooks.deliver_roster(nullptr);
    EXPECT_EQ(hooks.update_all_calls.size(), 2u);
    EXPECT_EQ(callback_calls.size(), 1u);
    roster_callback_registration().register_callback(nullptr, nullptr);
}

TEST_F(RosterHookTest, AnEmptyRosterIsPublishedAsAnEmptyArray) {
    flags.veterans_count = 7;
    capture.capture(runtime.new_array(hooks.roster.trained_chara, 0));
    const store::Snapshot snapshot = store.read_snapshot();
    ASSERT_NE(snapshot.veterans, nullptr);
    EXPECT_EQ(*snapshot.veterans, "[]");
    EXPECT_EQ(flags.veterans_count.load(), 0u);
    ASSERT_EQ(callback_calls.size(), 1u);
    EXPECT_EQ(callback_calls[0].text, "[]");
}

TEST_F(RosterHookTest, TheSameRosterTwicePublishesOnceAndCallsBackTwice) {
    il2cpp::Array* roster = roster_of(4);
    capture.capture(roster);
    const std::uint64_t revision = store.read_snapshot().revision;
    capture.capture(roster);
    EXPECT_EQ(store.read_snapshot().revision, revision);
    ASSERT_EQ(callback_calls.size(), 2u);
    EXPECT_EQ(callback_calls[1].text, callback_calls[0].text);

    capture.capture(roster_of(4, 6));
    EXPECT_GT(store.read_snapshot().revision, revision);
}

TEST_F(RosterHookTest, AFailedSerializationLeavesCountStoreAndCallbackAlone) {
    capture.capture(roster_of(2));
    const store::Snapshot before = store.read_snapshot();
    FakeHost::instance().clear_logs();

    api.array_length = nullptr;  // the roster array itself now serializes to null
    capture.capture(roster_of(5));
    EXPECT_TRUE(FakeHost::instance().logged("[roster] managed-object serialization failed"));
    EXPECT_EQ(flags.veterans_count.load(), 2u);
    EXPECT_EQ(store.read_snapshot().revision, before.revision);
    EXPECT_EQ(callback_calls.size(), 1u);
}

TEST_F(RosterHookTest, ARosterOverTheCombinedLimitKeepsTheEarlierTextButStillCallsBack) {
    capture.capture(roster_of(1));
    const store::Snapshot before = store.read_snapshot();
    const std::size_t roster_length = before.veterans->size();
    // Guests that leave room for the current roster but not for a longer one.
    std::string guests = "[" + std::string(store::MAX_SNAPSHOT_TOTAL - roster_length - 2, ' ') + "]";
    ASSERT_EQ(store.publish_guests(guests, std::nullopt), store::PublishOutcome::stored);
    FakeHost::instance().clear_logs();

    capture.capture(roster_of(2));
    const std::string refusal = "ignored veteran snapshot larger than bridge limit (" +
                                std::to_string(guests.size() + testkit::veterans_json(records).dump().size()) +
                                " bytes with the stored texts, limit 33553920 bytes)";
    EXPECT_EQ(FakeHost::instance().log_messages(), std::vector<std::string>{"[corvantile] " + refusal});
    EXPECT_EQ(host::status_record().last_error(), refusal);
    EXPECT_EQ(*store.read_snapshot().veterans, *before.veterans);
    ASSERT_EQ(callback_calls.size(), 2u);
    EXPECT_EQ(callback_calls[1].count, 2u);
    EXPECT_EQ(callback_calls[1].text, testkit::veterans_json(records).dump());
    // The menu counts the roster a browser receives: the earlier one.
    EXPECT_EQ(flags.veterans_count.load(), 1u);
}

// A roster whose text is exactly as long as the store holds (its combined limit, with nothing else
// stored) is stored and counted; one byte more
// and it is refused visibly: the log line and the menu's last error say how large it is and what
// the limit is, and the store and the menu's count keep the roster a browser already has.
TEST_F(RosterHookTest, ARosterAtTheStoreLimitIsStoredAndOneByteOverIsRefusedVisibly) {
    il2cpp::Class* record = runtime.add_class("Gallop", "LongRecord").field("s", runtime.system.string);
    // `[` + elements `{"s":"..."}` of 8 bytes around their text, with commas between, + `]`.
    auto roster_of_length = [&](std::size_t count, std::size_t length) {
        const std::size_t framing = 2 + (count - 1) + 8 * count;
        const std::size_t text = length - framing;
        il2cpp::Array* roster = runtime.new_array(record, count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t share = i + 1 < count ? text / count : text - (count - 1) * (text / count);
            il2cpp::Object* element = runtime.new_object(record);
            runtime.set_field(element, "s", runtime.new_string(std::u16string(share, u'x')));
            runtime.set_element(roster, i, element);
        }
        return roster;
    };
    host::set_last_error("");
    FakeHost::instance().clear_logs();

    capture.capture(roster_of_length(64, store::MAX_SNAPSHOT_TOTAL));
    const store::Snapshot stored = store.read_snapshot();
    ASSERT_NE(stored.veterans, nullptr);
    EXPECT_EQ(stored.veterans->size(), store::MAX_SNAPSHOT_TOTAL);
    EXPECT_EQ(flags.veterans_count.load(), 64u);
    EXPECT_TRUE(FakeHost::instance().log_messages().empty());
    EXPECT_EQ(host::status_record().last_error(), "");
    EXPECT_EQ(callback_calls.size(), 1u);

    capture.capture(roster_of_length(65, store::MAX_SNAPSHOT_TOTAL + 1));
    const std::string refusal =
        "ignored veteran snapshot larger than bridge limit (more than 33553920 bytes, limit 33553920 bytes)";
    EXPECT_EQ(FakeHost::instance().log_messages(), std::vector<std::string>{"[corvantile] " + refusal});
    EXPECT_EQ(host::status_record().last_error(), refusal);
    EXPECT_EQ(store.read_snapshot().revision, stored.revision);
    EXPECT_EQ(store.read_snapshot().veterans, stored.veterans);
    EXPECT_EQ(flags.veterans_count.load(), 64u);
    // A text given up at the limit was never whole, so the companion is not handed part of one.
    EXPECT_EQ(callback_calls.size(), 1u);
}

// A capture racing re-registrations calls one registration whole: each callback is only ever
// handed its own context, also while the registration is being replaced or removed.
std::atomic<std::uint64_t> racing_calls{0};
std::atomic<std::uint64_t> racing_mismatches{0};
int first_context;
int second_context;
void first_callback(const char*, std::size_t, std::uint64_t, void* context) {
    racing_calls.fetch_add(1, std::memory_order_relaxed);
    if (context != &first_context) racing_mismatches.fetch_add(1, std::memory_order_relaxed);
}
void second_callback(const char*, std::size_t, std::uint64_t, void* context) {
    racing_calls.fetch_add(1, std::memory_order_relaxed);
    if (context != &second_context) racing_mismatches.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(RosterHookTest, ACaptureRacingReRegistrationsNeverMixesTwoRegistrations) {
    il2cpp::Array* roster = runtime.new_array(hooks.roster.trained_chara, 0);
    racing_calls = 0;
    racing_mismatches = 0;
    std::atomic<bool> capturing{true};
    std::atomic<bool> registering{false};
    std::thread registrar([&] {
        while (capturing.load(std::memory_order_relaxed)) {
            registering.store(true, std::memory_order_relaxed);
            registration.register_callback(&first_callback, &first_context);
            registration.register_callback(&second_callback, &second_context);
            registration.register_callback(nullptr, nullptr);
        }
    });
    while (!registering.load(std::memory_order_relaxed)) std::this_thread::yield();
    for (int i = 0; i < 50'000; ++i) capture.capture(roster);
    capturing = false;
    registrar.join();
    EXPECT_GT(racing_calls.load(), 0u);
    EXPECT_EQ(racing_mismatches.load(), 0u);
}

}  // namespace
}  // namespace corvantile::capture
