#include "capture/serialized_members.h"

#include <limits>

namespace corvantile::capture {

const nlohmann::json* first_present_member(const nlohmann::json& object, std::span<const std::string_view> names) {
    if (!object.is_object()) return nullptr;
    for (const std::string_view name : names) {
        const auto it = object.find(name);
        if (it != object.end()) return &*it;
    }
    return nullptr;
}

std::optional<std::int64_t> signed_64_member(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

}  // namespace corvantile::capture
