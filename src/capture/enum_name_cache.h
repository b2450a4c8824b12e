#pragma once
// What the serializer needs of each enum class it meets: the width and signedness of its underlying
// type and its members, worked out once per class and kept for the life of the process (the
// runtime's classes never change).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "il2cpp/api.h"

namespace corvantile::capture {

struct EnumMember {
    std::string name;     // UTF-8
    std::uint64_t value;  // widened as EnumType::read widens a stored value
};

using EnumMembers = std::vector<EnumMember>;

// An enum is stored at the width of its underlying integral type (1, 2, 4 or 8 bytes), and the
// runtime writes its constants at that width too.
struct EnumType {
    std::size_t width = 4;
    bool is_signed = true;
    EnumMembers members;  // the static literal fields in the runtime's order

    // The value stored at `address`, read at the enum's width and sign- or zero-extended to 64 bits,
    // so that values of one enum compare equal exactly when they are equal at its width.
    std::uint64_t read(const std::byte* address) const;
    // The name of the first member whose value is `value`, or null.
    const std::string* member_name(std::uint64_t value) const;
};

class EnumNameCache {
public:
    // Built on the first call for a class: the width from il2cpp_class_value_size (else from the
    // type of value__, else 4 bytes), the signedness from the type of value__ (signed when unknown),
    // the members an empty list when they cannot be listed. The returned entry never changes and
    // stays valid as long as the cache.
    const EnumType& type(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api);

private:
    std::mutex mutex_;
    std::unordered_map<il2cpp::Class*, EnumType> types_;  // nodes are stable across rehashing
};

EnumNameCache& enum_name_cache();

}  // namespace corvantile::capture
