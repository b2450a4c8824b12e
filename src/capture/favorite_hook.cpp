#include "capture/favorite_hook.h"

#include <array>
#include <cstdint>
#include <vector>

#include "capture/serialized_members.h"
#include "host/host_api.h"
#include "il2cpp/exports.h"
#include "support/json_record.h"

namespace corvantile::capture {

il2cpp::MethodHook<UpdateFavoriteData> update_favorite_data_hook;

namespace {

using Json = nlohmann::json;

constexpr std::string_view FAVORITE_ARRAY_TYPE = "Gallop.TrainedCharaFavorite[]";

bool takes_favorite_array(const std::vector<std::string>& parameter_types) {
    return parameter_types.size() == 1 && parameter_types[0] == FAVORITE_ARRAY_TYPE;
}

constexpr il2cpp::MethodTarget UPDATE_FAVORITE_DATA = {.search = il2cpp::ClassSearch::every_assembly,
                                                       .class_name = "Gallop.WorkTrainedCharaData",
                                                       .method_name = "UpdateFavoriteData",
                                                       .parameter_count = 1,
                                                       .signature_matches = &takes_favorite_array,
                                                       .statics = il2cpp::StaticMethods::refused};

// The serialized marker's members, tried in order; the first one present decides.
constexpr std::array<std::string_view, 3> TRAINED_CHARA_ID_SOURCES = {"trained_chara_id", "TrainedCharaId",
                                                                      "trainedCharaId"};
constexpr std::array<std::string_view, 4> ICON_TYPE_SOURCES = {"icon_type", "favorite_type", "Type", "type"};
constexpr std::array<std::string_view, 2> MEMO_SOURCES = {"memo", "Memo"};

}  // namespace

std::optional<std::string> reduce_favorite_markers(const nlohmann::json& serialized) {
    if (!serialized.is_array()) return std::nullopt;
    Json records = Json::array();
    for (const Json& marker : serialized) {
        if (!marker.is_object()) continue;
        const std::optional<std::int64_t> id = signed_64_member(first_present_member(marker, TRAINED_CHARA_ID_SOURCES));
        if (!id) return std::nullopt;  // one marker without its id spoils the whole array
        const std::optional<std::int64_t> icon_type = signed_64_member(first_present_member(marker, ICON_TYPE_SOURCES));
        const Json* memo = first_present_member(marker, MEMO_SOURCES);
        records.push_back(Json{{"icon_type", icon_type.value_or(0)},
                               {"memo", memo != nullptr && memo->is_string() ? *memo : Json("")},
                               {"trained_chara_id", *id}});
    }
    return write_json(records);
}

void FavoriteCapture::capture(il2cpp::Array* favorites) noexcept {
    try {
        capture_or_throw(favorites);
    } catch (...) {
        // A failed allocation is a failed capture; the game never sees it.
        try {
            // Logging can throw as well, and an exception leaving a noexcept function would end
            // the process, hence the inner try.
            host::log_line(FAVORITE_CAPTURE_FAILED);
        } catch (...) {
        }
    }
}

void FavoriteCapture::capture_or_throw(il2cpp::Array* favorites) {
    if (favorites == nullptr) return;
    // Without array_length the length counts as 0, which passes the limit.
    const std::uint32_t length = api_.array_length != nullptr ? api_.array_length(favorites) : 0;
    if (length > MAX_FAVORITE_ARRAY) return;

    const Result<Json> serialized = parse_json(serializer_.serialize(reinterpret_cast<il2cpp::Object*>(favorites)));
    std::optional<std::string> text = serialized ? reduce_favorite_markers(*serialized) : std::nullopt;
    // Unparsable text and a refused reduction both end here, before publishing, so the store keeps
    // what it had.
    if (!text) {
        host::log_line(FAVORITE_CAPTURE_FAILED);
        return;
    }
    store_.publish_favorites(std::move(*text));
    host::log_line(std::string(FAVORITE_CAPTURED_PREFIX) + std::to_string(length) +
                   std::string(FAVORITE_CAPTURED_SUFFIX));
}

FavoriteCapture& favorite_capture() {
    static FavoriteCapture capture(il2cpp::optional_api(), managed_object_serializer(), store::snapshot_store());
    return capture;
}

void update_favorite_data_detour(il2cpp::Object* work_data, il2cpp::Array* favorites, const il2cpp::Method* method) {
    update_favorite_data_hook.call_original(work_data, favorites, method);
    favorite_capture().capture(favorites);
}

host::StepResult install_favorite_hook() {
    const il2cpp::MethodHookTexts texts = {.class_missing = std::string(FAVORITE_CLASS_MISSING),
                                           .method_missing = std::string(FAVORITE_METHOD_MISSING),
                                           .signature_mismatch_prefix = std::string(FAVORITE_SIGNATURE_MISMATCH),
                                           .method_static = std::string(FAVORITE_METHOD_STATIC),
                                           .code_missing = std::string(FAVORITE_CODE_MISSING),
                                           .hook_failed_prefix = std::string(FAVORITE_HOOK_FAILED)};
    const Result<il2cpp::HookedMethod> hooked = update_favorite_data_hook.install(
        il2cpp::api_tables(), UPDATE_FAVORITE_DATA, texts, &update_favorite_data_detour);
    if (!hooked) return host::StepResult::failed(hooked.error());
    return host::StepResult::ready(std::string(FAVORITE_HOOKED));
}

}  // namespace corvantile::capture
