#include "capture/class_layout_cache.h"

#include <algorithm>
#include <utility>

#include "capture/json_output.h"
#include "support/utf8.h"

namespace corvantile::capture {
namespace {

using il2cpp::ApiTables;
using il2cpp::Class;
using il2cpp::Field;
using il2cpp::Il2CppApi;
using il2cpp::OptionalIl2CppApi;

std::string_view class_name(const Il2CppApi& api, Class* cls) {
    const char* name = api.class_get_name(cls);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

bool has_reflection(const OptionalIl2CppApi& api) {
    return api.class_get_fields != nullptr && api.field_get_name != nullptr && api.field_get_flags != nullptr &&
           api.field_get_type != nullptr && api.type_get_type != nullptr;
}

bool is_static(const OptionalIl2CppApi& api, Field* field) {
    return (static_cast<std::uint32_t>(api.field_get_flags(field)) & il2cpp::FIELD_ATTRIBUTE_STATIC) != 0;
}

struct CollectedField {
    std::string name;
    std::size_t offset;
    FieldAction action;
    Class* value_class;
};

// How a value of a primitive type kind is read; Null for any other kind.
FieldAction primitive_action(int kind) {
    switch (kind) {
        case il2cpp::TYPE_BOOLEAN: return FieldAction::Boolean;
        case il2cpp::TYPE_CHAR:
        case il2cpp::TYPE_U2: return FieldAction::UInt16;
        case il2cpp::TYPE_I1: return FieldAction::Int8;
        case il2cpp::TYPE_U1: return FieldAction::UInt8;
        case il2cpp::TYPE_I2: return FieldAction::Int16;
        case il2cpp::TYPE_I4: return FieldAction::Int32;
        case il2cpp::TYPE_U4: return FieldAction::UInt32;
        case il2cpp::TYPE_I8:
        case il2cpp::TYPE_I: return FieldAction::Int64;
        case il2cpp::TYPE_U8:
        case il2cpp::TYPE_U: return FieldAction::UInt64;
        case il2cpp::TYPE_R4: return FieldAction::Float;
        case il2cpp::TYPE_R8: return FieldAction::Double;
        default: return FieldAction::Null;
    }
}

// The primitive a class stands for (System.Int32 and the like), by its own type's kind.
FieldAction primitive_class_action(const ApiTables& api, Class* cls) {
    if (cls == nullptr || api.optional.type_get_type == nullptr) return FieldAction::Null;
    const il2cpp::Type* type = api.required.class_get_type(cls);
    return type != nullptr ? primitive_action(api.optional.type_get_type(type)) : FieldAction::Null;
}

// How a field of the given runtime type is read.
void classify_field(const OptionalIl2CppApi& api, Field* field, CollectedField& out) {
    const il2cpp::Type* type = api.field_get_type(field);
    const int kind = api.type_get_type(type);
    out.value_class = nullptr;
    out.action = primitive_action(kind);
    if (out.action != FieldAction::Null) return;
    switch (kind) {
        case il2cpp::TYPE_STRING:
        case il2cpp::TYPE_CLASS:
        case il2cpp::TYPE_ARRAY:
        case il2cpp::TYPE_OBJECT:
        case il2cpp::TYPE_SZARRAY: out.action = FieldAction::Object; return;
        case il2cpp::TYPE_GENERICINST: {
            // A generic value type (a nullable, a key-value pair) is stored in place, not as an address.
            // Unless the runtime says which it is, the field's bytes may be a value, and reading them
            // as an address would crash the game: such a field is null.
            Class* cls = type != nullptr && api.class_from_type != nullptr ? api.class_from_type(type) : nullptr;
            if (cls == nullptr || api.class_is_valuetype == nullptr) {
                out.action = FieldAction::Null;
            } else if (api.class_is_valuetype(cls)) {
                out.action = FieldAction::Value;
                out.value_class = cls;
            } else {
                out.action = FieldAction::Object;
            }
            return;
        }
        case il2cpp::TYPE_VALUETYPE: {
            Class* cls = type != nullptr && api.class_from_type != nullptr ? api.class_from_type(type) : nullptr;
            out.action = cls != nullptr ? FieldAction::Value : FieldAction::Null;
            out.value_class = cls;
            return;
        }
        default: out.action = FieldAction::Null; return;
    }
}

// Sorts by key in byte order; of like-named fields the first collected (the most derived) stays.
MemberList to_member_list(std::vector<CollectedField> fields) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const CollectedField& a, const CollectedField& b) { return a.name < b.name; });
    fields.erase(std::unique(fields.begin(), fields.end(),
                             [](const CollectedField& a, const CollectedField& b) { return a.name == b.name; }),
                 fields.end());
    MemberList list;
    list.members.reserve(fields.size());
    for (const CollectedField& field : fields) {
        const std::string key = "," + encode_json_string(field.name) + ":";
        list.members.push_back({static_cast<std::uint32_t>(list.keys.size()), static_cast<std::uint32_t>(key.size()),
                                field.offset, field.action, field.value_class});
        list.keys += key;
    }
    return list;
}

void build_object_members(const ApiTables& api, Class* cls, ObjectLayout& layout) {
    const OptionalIl2CppApi& optional = api.optional;
    if (!has_reflection(optional) || optional.class_get_parent == nullptr) return;
    layout.members_available = true;
    std::vector<CollectedField> fields;
    for (Class* walked = cls; walked != nullptr;) {
        void* iterator = nullptr;
        while (Field* field = optional.class_get_fields(walked, &iterator)) {
            if (is_static(optional, field)) continue;
            const char* name = optional.field_get_name(field);
            if (name == nullptr) continue;
            CollectedField collected{sanitize_utf8(name), api.required.field_get_offset(field), FieldAction::Null,
                                     nullptr};
            classify_field(optional, field, collected);
            fields.push_back(std::move(collected));
        }
        walked = optional.class_get_parent(walked);
        if (walked != nullptr) {
            const std::string_view parent = class_name(api.required, walked);
            if (parent == "Object" || parent == "ValueType") break;
        }
    }
    layout.members = to_member_list(std::move(fields));
}

// Primitive element classes by their names, where the runtime cannot tell an element class's type.
FieldAction primitive_elements_by_name(std::string_view name) {
    if (name.starts_with("System.")) name.remove_prefix(7);
    static constexpr std::pair<std::string_view, FieldAction> names[] = {
        {"Boolean[]", FieldAction::Boolean}, {"Char[]", FieldAction::UInt16},  {"SByte[]", FieldAction::Int8},
        {"Byte[]", FieldAction::UInt8},      {"Int16[]", FieldAction::Int16},  {"UInt16[]", FieldAction::UInt16},
        {"Int32[]", FieldAction::Int32},     {"UInt32[]", FieldAction::UInt32}, {"Int64[]", FieldAction::Int64},
        {"UInt64[]", FieldAction::UInt64},   {"Single[]", FieldAction::Float}, {"Double[]", FieldAction::Double},
        {"IntPtr[]", FieldAction::Int64},    {"UIntPtr[]", FieldAction::UInt64},
    };
    for (const auto& [known, action] : names) {
        if (name == known) return action;
    }
    return FieldAction::Null;
}

void build_array_elements(const ApiTables& tables, Class* cls, std::string_view name, ObjectLayout& layout) {
    const OptionalIl2CppApi& api = tables.optional;
    layout.primitive = primitive_elements_by_name(name);
    if (layout.primitive != FieldAction::Null) return;
    layout.element_class = api.class_get_element_class != nullptr ? api.class_get_element_class(cls) : nullptr;
    layout.primitive = primitive_class_action(tables, layout.element_class);
    if (layout.primitive != FieldAction::Null) return;
    // Elements that may be values stored in place are never read as addresses.
    if (layout.element_class == nullptr || api.class_is_valuetype == nullptr) {
        layout.element_shape = ElementShape::Missing;
        return;
    }
    if (!api.class_is_valuetype(layout.element_class)) {
        layout.element_shape = ElementShape::Reference;
        return;
    }
    std::uint32_t alignment = 0;
    const std::int32_t size =
        api.class_value_size != nullptr ? api.class_value_size(layout.element_class, &alignment) : 0;
    if (size <= 0) {
        layout.element_shape = ElementShape::UnknownStride;
        return;
    }
    layout.element_shape = ElementShape::Value;
    layout.stride = static_cast<std::size_t>(size);
}

void build_inline_members(const ApiTables& api, Class* cls, ValueLayout& layout) {
    const OptionalIl2CppApi& optional = api.optional;
    if (!has_reflection(optional)) return;
    layout.members_available = true;
    std::vector<CollectedField> fields;
    void* iterator = nullptr;
    while (Field* field = optional.class_get_fields(cls, &iterator)) {
        if (is_static(optional, field)) continue;
        const char* name = optional.field_get_name(field);
        if (name == nullptr) continue;
        const std::size_t offset = api.required.field_get_offset(field);
        CollectedField collected{sanitize_utf8(name), 0, FieldAction::Null, nullptr};
        // Offsets of a value type's fields count the object header that an unboxed value lacks.
        if (offset >= il2cpp::OBJECT_HEADER_SIZE) {
            collected.offset = offset - il2cpp::OBJECT_HEADER_SIZE;
            classify_field(optional, field, collected);
        }
        fields.push_back(std::move(collected));
    }
    layout.members = to_member_list(std::move(fields));
}

// Wrapped members are decoded straight from the member, without looking up their value layout for
// every value.
void resolve_wrapped_members(const ApiTables& api, il2cpp::ObscuredDecoders& decoders, MemberList& list) {
    for (MemberLayout& member : list.members) {
        if (member.action != FieldAction::Value || !class_name(api.required, member.value_class).starts_with("Obscured")) {
            continue;
        }
        if (const il2cpp::ObscuredDecoder* decoder = decoders.decoder(member.value_class, api)) {
            member.action = FieldAction::Obscured;
            member.decoder = decoder;
        }
    }
}

// A Nullable<T> holds a hasValue flag and its value; with both found it is written as the value or null.
void recognise_nullable(ValueLayout& layout) {
    if (!layout.members_available) return;
    const MemberLayout* has_value = nullptr;
    const MemberLayout* value = nullptr;
    for (const MemberLayout& member : layout.members.members) {
        const std::string_view key(layout.members.keys.data() + member.key_begin, member.key_length);
        if (key == R"(,"hasValue":)" && member.action == FieldAction::Boolean) has_value = &member;
        if (key == R"(,"value":)") value = &member;
    }
    if (has_value == nullptr || value == nullptr) return;
    layout.is_nullable = true;
    layout.has_value_offset = has_value->offset;
    layout.nullable_value = *value;
}

}  // namespace

const ObjectLayout& ClassLayoutCache::object_layout(Class* object_class) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = objects_.find(object_class); found != objects_.end()) return found->second;
    }
    // Built with the mutex free: the runtime calls below may end in a managed exception that passes
    // our frames without unlocking. A layout built twice meanwhile is kept once, the first stored.
    ObjectLayout layout;
    const std::string_view name = class_name(api_.required, object_class);
    if (name.size() >= 2 && name.ends_with("[]")) {
        layout.shape = ObjectShape::Array;
        build_array_elements(api_, object_class, name, layout);
    } else if (name == "String") {
        layout.shape = ObjectShape::String;
    } else if (api_.optional.class_is_valuetype != nullptr && api_.optional.class_is_valuetype(object_class)) {
        layout.shape = ObjectShape::Boxed;
        layout.element_class = object_class;
    } else {
        build_object_members(api_, object_class, layout);
        resolve_wrapped_members(api_, decoders_, layout.members);
    }
    std::lock_guard lock(mutex_);
    return objects_.emplace(object_class, std::move(layout)).first->second;
}

const ValueLayout& ClassLayoutCache::value_layout(Class* value_class) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = values_.find(value_class); found != values_.end()) return found->second;
    }
    ValueLayout layout;
    layout.is_enum = api_.optional.class_is_enum != nullptr && api_.optional.class_is_enum(value_class);
    layout.primitive = primitive_class_action(api_, value_class);
    const std::string_view name = class_name(api_.required, value_class);
    if (name.starts_with("Obscured")) layout.obscured = decoders_.decoder(value_class, api_);
    build_inline_members(api_, value_class, layout);
    resolve_wrapped_members(api_, decoders_, layout.members);
    if (name == "Nullable`1") recognise_nullable(layout);
    std::lock_guard lock(mutex_);
    return values_.emplace(value_class, std::move(layout)).first->second;
}

}  // namespace corvantile::capture
