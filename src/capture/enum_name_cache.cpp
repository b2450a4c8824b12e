#include "capture/enum_name_cache.h"

#include "support/utf8.h"

namespace corvantile::capture {
namespace {

EnumMembers list_enum_members(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api) {
    EnumMembers members;
    if (api.class_get_fields == nullptr || api.field_get_name == nullptr || api.field_get_flags == nullptr ||
        api.field_static_get_value == nullptr) {
        return members;
    }
    constexpr std::uint32_t STATIC_LITERAL = il2cpp::FIELD_ATTRIBUTE_STATIC | il2cpp::FIELD_ATTRIBUTE_LITERAL;
    void* iterator = nullptr;
    while (il2cpp::Field* field = api.class_get_fields(enum_class, &iterator)) {
        const auto flags = static_cast<std::uint32_t>(api.field_get_flags(field));
        if ((flags & STATIC_LITERAL) != STATIC_LITERAL) continue;
        std::int32_t value = 0;
        api.field_static_get_value(field, &value);
        const char* name = api.field_get_name(field);
        if (name == nullptr) continue;
        members.push_back({sanitize_utf8(name), value});
    }
    return members;
}

}  // namespace

const EnumMembers& EnumNameCache::members(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = lists_.find(enum_class); found != lists_.end()) return found->second;
    }
    // Reading a static field may run the class's initializer, which is game code: no mutex is held
    // across it, since a managed exception would pass our frames and leave it locked. Two threads
    // may both build a list; the first one stored is the one kept.
    EnumMembers built = list_enum_members(enum_class, api);
    std::lock_guard lock(mutex_);
    return lists_.emplace(enum_class, std::move(built)).first->second;
}

EnumNameCache& enum_name_cache() {
    static EnumNameCache cache;
    return cache;
}

const std::string* enum_member_name(const EnumMembers& members, std::int32_t value) {
    for (const EnumMember& member : members) {
        if (member.value == value) return &member.name;
    }
    return nullptr;
}

}  // namespace corvantile::capture
