#pragma once
// The player's favourite markers as the game refreshes them: WorkTrainedCharaData.UpdateFavoriteData
// receives the full marker array; after the game's own method has run, the array is serialized,
// every marker reduced to its id, icon and memo, and the records published as the favourites text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/serializer.h"
#include "host/step_result.h"
#include "il2cpp/api.h"
#include "il2cpp/method_hook.h"
#include "store/snapshot_store.h"

namespace corvantile::capture {

inline constexpr std::string_view FAVORITE_CLASS_MISSING = "Gallop.WorkTrainedCharaData missing";
inline constexpr std::string_view FAVORITE_METHOD_MISSING = "WorkTrainedCharaData.UpdateFavoriteData(1) missing";
inline constexpr std::string_view FAVORITE_SIGNATURE_MISMATCH = "UpdateFavoriteData signature mismatch: ";
inline constexpr std::string_view FAVORITE_METHOD_STATIC =
    "WorkTrainedCharaData.UpdateFavoriteData unexpectedly static";
inline constexpr std::string_view FAVORITE_CODE_MISSING = "WorkTrainedCharaData.UpdateFavoriteData code missing";
inline constexpr std::string_view FAVORITE_HOOKED =
    "hooked WorkTrainedCharaData.UpdateFavoriteData(TrainedCharaFavorite[])";
inline constexpr std::string_view FAVORITE_HOOK_FAILED = "favorite hook failed: ";

inline constexpr std::string_view FAVORITE_CAPTURE_FAILED = "[favorite] managed favorite serialization failed";
inline constexpr std::string_view FAVORITE_CAPTURED_PREFIX = "[favorite] captured ";
inline constexpr std::string_view FAVORITE_CAPTURED_SUFFIX = " marker records";

// Longer marker arrays are left alone.
inline constexpr std::size_t MAX_FAVORITE_ARRAY = 8192;

// What the hook does after the game's own method has run, on the given runtime table, serializer and
// store; the detour uses the process-wide ones.
class FavoriteCapture {
public:
    FavoriteCapture(const il2cpp::OptionalIl2CppApi& api, ManagedObjectSerializer& serializer,
                    store::SnapshotStore& store)
        : api_(api), serializer_(serializer), store_(store) {}

    // Publishes the reduced markers and logs their count, or logs the failed capture. An array longer
    // than MAX_FAVORITE_ARRAY is left alone without a word. Never throws.
    void capture(il2cpp::Array* favorites) noexcept;

private:
    void capture_or_throw(il2cpp::Array* favorites);

    const il2cpp::OptionalIl2CppApi& api_;
    ManagedObjectSerializer& serializer_;
    store::SnapshotStore& store_;
};

FavoriteCapture& favorite_capture();

// Start-up's favourite hook step: ready with FAVORITE_HOOKED, or failed with the first check that did
// not pass.
host::StepResult install_favorite_hook();

// Replaces UpdateFavoriteData(TrainedCharaFavorite[]) on the game's main thread.
using UpdateFavoriteData = void(il2cpp::Object* work_data, il2cpp::Array* favorites, const il2cpp::Method* method);
void update_favorite_data_detour(il2cpp::Object* work_data, il2cpp::Array* favorites, const il2cpp::Method* method);
extern il2cpp::MethodHook<UpdateFavoriteData> update_favorite_data_hook;

// The published records of the serialized marker array, each {"icon_type", "memo",
// "trained_chara_id"}, as one compact JSON array text; nothing when the value is not an array or any
// marker object lacks an integer id.
std::optional<std::string> reduce_favorite_markers(const nlohmann::json& serialized);

}  // namespace corvantile::capture
