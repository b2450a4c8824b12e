#pragma once
// The members of each enum class the serializer meets, listed once per class and kept for the life
// of the process (the runtime's classes never change).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "il2cpp/api.h"

namespace corvantile::capture {

struct EnumMember {
    std::string name;  // UTF-8
    std::int32_t value;
};

using EnumMembers = std::vector<EnumMember>;

class EnumNameCache {
public:
    // The static literal fields of the enum class in the runtime's order; an empty list when they
    // cannot be listed. Built on the first call for a class; the returned list never changes and
    // stays valid as long as the cache.
    const EnumMembers& members(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api);

private:
    std::mutex mutex_;
    std::unordered_map<il2cpp::Class*, EnumMembers> lists_;  // nodes are stable across rehashing
};

EnumNameCache& enum_name_cache();

// The name of the first member whose value is `value`, or null.
const std::string* enum_member_name(const EnumMembers& members, std::int32_t value);

}  // namespace corvantile::capture
