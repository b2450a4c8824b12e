/*
 * Detours the game's UpdateFavoriteData and publishes a reduced copy of the marker array each call
 * receives. Installation checks the class, the method, its one parameter type and that it is an
 * instance method before anything is patched, and reports the outcome as text. At run time the
 * detour lets the game's own method finish, then FavoriteCapture serializes the array, parses the
 * text, reduces it and hands the result to the store. The trampoline pointer is what installation
 * and detour share.
 */
#include "capture/favorite_hook.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "host/hooks.h"
#include "host/host_api.h"
#include "il2cpp/exports.h"
#include "il2cpp/lookups.h"
#include "il2cpp/type_names.h"
#include "support/json_record.h"

namespace corvantile::capture {

// Null until install_favorite_hook has stored the address, so the detour tests it before the call.
std::atomic<void*> update_favorite_data_trampoline{nullptr};

namespace {

using Json = nlohmann::json;

constexpr std::string_view WORK_TRAINED_CHARA_DATA_CLASS = "Gallop.WorkTrainedCharaData";
constexpr std::string_view UPDATE_FAVORITE_DATA = "UpdateFavoriteData";
constexpr std::string_view FAVORITE_ARRAY_TYPE = "Gallop.TrainedCharaFavorite[]";

// The serialized marker's members, tried in order; the first one present decides.
constexpr std::array<std::string_view, 3> TRAINED_CHARA_ID_SOURCES = {"trained_chara_id", "TrainedCharaId",
                                                                      "trainedCharaId"};
constexpr std::array<std::string_view, 4> ICON_TYPE_SOURCES = {"icon_type", "favorite_type", "Type", "type"};
constexpr std::array<std::string_view, 2> MEMO_SOURCES = {"memo", "Memo"};

// Presence alone decides, not the type: {"icon_type": null, "type": 3} yields the null, and the
// icon then becomes 0 instead of 3.
template <std::size_t N>
const Json* first_present(const Json& object, const std::array<std::string_view, N>& names) {
    for (const std::string_view name : names) {
        const auto it = object.find(name);
        if (it != object.end()) return &*it;
    }
    return nullptr;
}

std::optional<std::int64_t> signed_64(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // The parser keeps non-negative numbers as unsigned, so 9223372036854775808 has to be refused
    // here or it would turn negative in the conversion below.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

}  // namespace

std::optional<std::string> reduce_favorite_markers(const nlohmann::json& serialized) {
    // An empty array is a valid result and gives an empty array text, so losing the last marker is
    // published too.
    if (!serialized.is_array()) return std::nullopt;
    Json records = Json::array();
    for (const Json& marker : serialized) {
        // Null slots of the managed array arrive as non-objects and are dropped without failing
        // the rest.
        if (!marker.is_object()) continue;
        const std::optional<std::int64_t> id = signed_64(first_present(marker, TRAINED_CHARA_ID_SOURCES));
        if (!id) return std::nullopt;  // one marker without its id spoils the whole array
        const std::optional<std::int64_t> icon_type = signed_64(first_present(marker, ICON_TYPE_SOURCES));
        const Json* memo = first_present(marker, MEMO_SOURCES);
        // Only the id is required. {"trainedCharaId": 7, "Type": 2} becomes id 7, icon 2 and an
        // empty memo.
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

// The parameters follow a compiled il2cpp instance method: the object, the declared argument, then
// the method descriptor.
void update_favorite_data_detour(il2cpp::Object* work_data, il2cpp::Array* favorites, const il2cpp::Method* method) {
    if (void* trampoline = update_favorite_data_trampoline.load(std::memory_order_acquire)) {
        reinterpret_cast<void (*)(il2cpp::Object*, il2cpp::Array*, const il2cpp::Method*)>(trampoline)(
            work_data, favorites, method);
    }
    favorite_capture().capture(favorites);
}

std::string install_favorite_hook() {
    il2cpp::Class* klass = il2cpp::find_class(WORK_TRAINED_CHARA_DATA_CLASS);
    if (klass == nullptr) return std::string(FAVORITE_CLASS_MISSING);
    const il2cpp::Method* method = il2cpp::find_method(klass, UPDATE_FAVORITE_DATA, 1);
    if (method == nullptr) return std::string(FAVORITE_METHOD_MISSING);
    const std::vector<std::string> parameters = il2cpp::param_type_names(method);
    // The detour takes its second argument for a marker array, so a one-parameter method of
    // another type must not be hooked.
    if (parameters.size() != 1 || parameters[0] != FAVORITE_ARRAY_TYPE) {
        return std::string(FAVORITE_SIGNATURE_MISMATCH) + il2cpp::format_type_name_list(parameters);
    }
    // A static method receives no object, which would shift the arguments the detour reads.
    if ((il2cpp::api().method_get_flags(method, nullptr) & il2cpp::METHOD_ATTRIBUTE_STATIC) != 0) {
        return std::string(FAVORITE_METHOD_STATIC);
    }
    void* code = il2cpp::compiled_code(method);
    if (code == nullptr) return std::string(FAVORITE_CODE_MISSING);
    Result<void*> trampoline = host::install_hook(code, reinterpret_cast<void*>(&update_favorite_data_detour));
    if (!trampoline) return std::string(FAVORITE_HOOK_FAILED) + trampoline.error();
    // Release pairs with the detour's acquire load.
    update_favorite_data_trampoline.store(*trampoline, std::memory_order_release);
    return std::string(FAVORITE_HOOKED);
}

}  // namespace corvantile::capture
