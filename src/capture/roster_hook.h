#pragma once
// Veterans capture: after the game's WorkTrainedCharaData.UpdateAll(TrainedChara[]) has run, the
// array is serialized, the text published as the veterans snapshot, its size recorded for the menu
// once the store holds it, and the text handed to the companion's roster callback (behind the guards
// of host/companion_calls.h; a callback registered later gets the stored roster on the next pump).
// A roster of more elements than the serializer writes is refused before it is written. A roster too
// large for the store is given up as soon as its text passes the limit, and the refusal (with the
// size) is logged and shown as the last error; the store and the menu keep the earlier roster.
//
// The veterans are the player's trained characters, which the game hands over as its roster; the
// hook's step, the menu and the companion callback keep the word roster they were published with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/serializer.h"
#include "host/process_flags.h"
#include "host/step_result.h"
#include "il2cpp/api.h"
#include "il2cpp/method_hook.h"
#include "store/snapshot_store.h"
#include "support/callback_registration.h"

namespace corvantile::capture {

inline constexpr std::string_view ROSTER_CLASS_MISSING = "WorkTrainedCharaData class missing";
inline constexpr std::string_view ROSTER_METHOD_MISSING = "WorkTrainedCharaData.UpdateAll(TrainedChara[]) missing";
inline constexpr std::string_view ROSTER_METHOD_STATIC = "WorkTrainedCharaData.UpdateAll unexpectedly static";
inline constexpr std::string_view ROSTER_CODE_MISSING = "WorkTrainedCharaData.UpdateAll code missing";
inline constexpr std::string_view ROSTER_HOOKED = "hooked WorkTrainedCharaData.UpdateAll(TrainedChara[])";
inline constexpr std::string_view ROSTER_HOOK_FAILED_PREFIX = "roster hook failed: ";
inline constexpr std::string_view ROSTER_SERIALIZATION_FAILED = "[roster] managed-object serialization failed";
inline constexpr std::string_view ROSTER_LOG_PREFIX = "[roster] ";
// "ignored roster of 8193 veterans (limit 8192)"
inline constexpr std::string_view ROSTER_TOO_MANY_START = "ignored roster of ";
inline constexpr std::string_view ROSTER_TOO_MANY_END = " veterans (limit 8192)";
static_assert(MAX_SERIALIZED_ARRAY_LENGTH == 8192);
inline constexpr std::string_view ROSTER_CALLBACK_NAME = "roster";
// A roster whose text passed the store's limit is not written further, so only a bound is known.
inline constexpr std::string_view ROSTER_TOO_LARGE_SIZE = "more than 33553920 bytes";
static_assert(MAX_SERIALIZED_TEXT == 33'553'920);

// (roster JSON text, not NUL-terminated; its length in bytes; the roster's element count; context).
using RosterCallback = void (*)(const char* json, std::size_t length, std::uint64_t roster_count, void* context);

// Written by the companion's registration export, read by the hook.
using RosterCallbackRegistration = CallbackRegistration<RosterCallback>;

RosterCallbackRegistration& roster_callback_registration();

// What the hook does with each roster after the game's own method has run.
class VeteransCapture {
public:
    VeteransCapture(const il2cpp::OptionalIl2CppApi& api, ManagedObjectSerializer& serializer,
                  store::SnapshotStore& store, host::ProcessFlags& flags, RosterCallbackRegistration& callback)
        : api_(api), serializer_(serializer), store_(store), flags_(flags), callback_(callback) {}

    // Runs on the game's main thread; a failure is logged and nothing escapes.
    void capture(il2cpp::Array* roster) noexcept;
    // Main thread: hands a callback registered since the last call the roster the store holds, once.
    void deliver_late_registration() noexcept;

private:
    void hand_to_companion(const std::string& text, std::uint64_t count) noexcept;
    void report_too_many(std::uint64_t count) noexcept;

    const il2cpp::OptionalIl2CppApi& api_;
    ManagedObjectSerializer& serializer_;
    store::SnapshotStore& store_;
    host::ProcessFlags& flags_;
    RosterCallbackRegistration& callback_;
    std::size_t expected_length_ = 0;  // sizes the next buffer from the last roster's text
};

VeteransCapture& veterans_capture();

// The roster hook step of start-up, on `api` for the lookups: ready with ROSTER_HOOKED, or failed with
// the first check that did not pass (the game image and enumeration texts are il2cpp's, the others
// above).
host::StepResult install_roster_hook(const il2cpp::ApiTables& api);
host::StepResult install_roster_hook();

using RosterUpdateAll = void(il2cpp::Object* work_data, il2cpp::Array* roster, const il2cpp::Method* method);
void roster_update_all_detour(il2cpp::Object* work_data, il2cpp::Array* roster, const il2cpp::Method* method);
extern il2cpp::MethodHook<RosterUpdateAll> roster_update_all_hook;

}  // namespace corvantile::capture
