#include "capture/enum_name_cache.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "support/utf8.h"

namespace corvantile::capture {
namespace {

template <class T>
std::uint64_t widened(const std::byte* address) {
    T value;
    std::memcpy(&value, address, sizeof value);
    // Through the signed or unsigned 64-bit type of T's own signedness: sign- or zero-extension.
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    return static_cast<std::uint64_t>(static_cast<Wide>(value));
}

struct Underlying {
    std::size_t width = 0;  // 0: not known from the type
    bool is_signed = true;
};

Underlying underlying_of_kind(int kind) {
    switch (kind) {
        case il2cpp::TYPE_I1: return {1, true};
        case il2cpp::TYPE_U1:
        case il2cpp::TYPE_BOOLEAN: return {1, false};
        case il2cpp::TYPE_I2: return {2, true};
        case il2cpp::TYPE_U2:
        case il2cpp::TYPE_CHAR: return {2, false};
        case il2cpp::TYPE_I4: return {4, true};
        case il2cpp::TYPE_U4: return {4, false};
        case il2cpp::TYPE_I8:
        case il2cpp::TYPE_I: return {8, true};
        case il2cpp::TYPE_U8:
        case il2cpp::TYPE_U: return {8, false};
        default: return {};
    }
}

// The type of the enum's one instance field (value__), which holds the stored value.
Underlying underlying_type(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api) {
    if (api.class_get_fields == nullptr || api.field_get_flags == nullptr || api.field_get_type == nullptr ||
        api.type_get_type == nullptr) {
        return {};
    }
    void* iterator = nullptr;
    while (il2cpp::Field* field = api.class_get_fields(enum_class, &iterator)) {
        if ((static_cast<std::uint32_t>(api.field_get_flags(field)) & il2cpp::FIELD_ATTRIBUTE_STATIC) != 0) continue;
        const il2cpp::Type* type = api.field_get_type(field);
        return type != nullptr ? underlying_of_kind(api.type_get_type(type)) : Underlying{};
    }
    return {};
}

bool is_integral_width(std::int64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

EnumType describe_enum(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api) {
    EnumType type;
    const Underlying underlying = underlying_type(enum_class, api);
    type.is_signed = underlying.is_signed;
    std::uint32_t alignment = 0;
    const std::int32_t size = api.class_value_size != nullptr ? api.class_value_size(enum_class, &alignment) : 0;
    if (is_integral_width(size)) {
        type.width = static_cast<std::size_t>(size);
    } else if (underlying.width != 0) {
        type.width = underlying.width;
    }

    if (api.class_get_fields == nullptr || api.field_get_name == nullptr || api.field_get_flags == nullptr ||
        api.field_static_get_value == nullptr) {
        return type;
    }
    constexpr std::uint32_t STATIC_LITERAL = il2cpp::FIELD_ATTRIBUTE_STATIC | il2cpp::FIELD_ATTRIBUTE_LITERAL;
    void* iterator = nullptr;
    while (il2cpp::Field* field = api.class_get_fields(enum_class, &iterator)) {
        const auto flags = static_cast<std::uint32_t>(api.field_get_flags(field));
        if ((flags & STATIC_LITERAL) != STATIC_LITERAL) continue;
        // The runtime writes the constant at the enum's own width, up to 8 bytes.
        alignas(std::uint64_t) std::array<std::byte, 8> constant{};
        api.field_static_get_value(field, constant.data());
        const char* name = api.field_get_name(field);
        if (name == nullptr) continue;
        type.members.push_back({sanitize_utf8(name), type.read(constant.data())});
    }
    return type;
}

}  // namespace

std::uint64_t EnumType::read(const std::byte* address) const {
    switch (width) {
        case 1: return is_signed ? widened<std::int8_t>(address) : widened<std::uint8_t>(address);
        case 2: return is_signed ? widened<std::int16_t>(address) : widened<std::uint16_t>(address);
        case 8: return is_signed ? widened<std::int64_t>(address) : widened<std::uint64_t>(address);
        default: return is_signed ? widened<std::int32_t>(address) : widened<std::uint32_t>(address);
    }
}

const std::string* EnumType::member_name(std::uint64_t value) const {
    for (const EnumMember& member : members) {
        if (member.value == value) return &member.name;
    }
    return nullptr;
}

const EnumType& EnumNameCache::type(il2cpp::Class* enum_class, const il2cpp::OptionalIl2CppApi& api) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = types_.find(enum_class); found != types_.end()) return found->second;
    }
    // Reading a static field may run the class's initializer, which is game code: no mutex is held
    // across it, since a managed exception would pass our frames and leave it locked. Two threads
    // may both describe the type; the first description stored is the one kept.
    EnumType described = describe_enum(enum_class, api);
    std::lock_guard lock(mutex_);
    return types_.emplace(enum_class, std::move(described)).first->second;
}

EnumNameCache& enum_name_cache() {
    static EnumNameCache cache;
    return cache;
}

}  // namespace corvantile::capture
