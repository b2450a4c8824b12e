#pragma once
// Reading members of a managed object in its serialized JSON form (serializer.h). The game's
// versions name one field differently, so a member is looked for under several names.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvantile::capture {

// The first of `names` that `object` has as a member; null when it has none or is not an object.
const nlohmann::json* first_present_member(const nlohmann::json& object, std::span<const std::string_view> names);

// An integer that fits in signed 64 bits; nullopt for a null pointer and for any other value (a
// floating-point number too, even a whole one).
std::optional<std::int64_t> signed_64_member(const nlohmann::json* value);

}  // namespace corvantile::capture
