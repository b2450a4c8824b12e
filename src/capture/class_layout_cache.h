#pragma once
// What the serializer needs to know about a class, worked out once per class from the runtime's
// reflection: an object class's shape and its members in output order (sorted by key, a derived
// field hiding a like-named base field), an array class's element handling, and how a value type
// is written (obscured wrapper, decoded as il2cpp/obscured.h says; enum or inline members). The runtime's class layout never changes
// while the process lives, so an entry is built on first use and then only read.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "il2cpp/api.h"
#include "il2cpp/obscured.h"

namespace corvantile::capture {

// How one field's storage becomes its JSON value.
enum class FieldAction : std::uint8_t {
    Null,
    Boolean,
    UInt16,
    Int8,
    UInt8,
    Int16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float,
    Double,
    Object,    // an 8-byte object address
    Value,     // a value type stored in place
    Obscured,  // a protected-number wrapper stored in place, decoded by its class's decoder
};

struct MemberLayout {
    std::uint32_t key_begin;   // into MemberList::keys: `,"name":`
    std::uint32_t key_length;
    std::size_t offset;        // from the start of the storage the member belongs to
    FieldAction action;
    il2cpp::Class* value_class;  // for FieldAction::Value
    const il2cpp::ObscuredDecoder* decoder = nullptr;  // for FieldAction::Obscured
};

// Members in output order with their keys pre-encoded back to back.
struct MemberList {
    std::string keys;
    std::vector<MemberLayout> members;
};

// Boxed: a value type on the heap (a primitive, an enum or a struct in an `object` field); the
// value lies after the object header and is written as the value itself.
enum class ObjectShape : std::uint8_t { Ordinary, String, Array, Boxed };

enum class ElementShape : std::uint8_t {
    Missing,        // the element class, or whether it is a value type, is not available
    UnknownStride,  // a value type whose size the runtime does not report
    Value,          // value types of `stride` bytes stored in place
    Reference,      // 8-byte object addresses
};

// The class of a managed object, as the object's value is written.
struct ObjectLayout {
    ObjectShape shape = ObjectShape::Ordinary;
    bool members_available = false;  // Ordinary: every reflection function is present
    MemberList members;              // Ordinary: own fields and those of the parents
    // Array: elements of a primitive type, converted straight from memory (Null for any other).
    FieldAction primitive = FieldAction::Null;
    ElementShape element_shape = ElementShape::Missing;  // Array, when not primitive
    il2cpp::Class* element_class = nullptr;              // Array; Boxed: the value's class
    std::size_t stride = 0;
};

// A value type, as a value stored in place is written.
struct ValueLayout {
    bool is_enum = false;
    FieldAction primitive = FieldAction::Null;  // a primitive (its one field is the value itself)
    // A Nullable<T>: null unless its hasValue byte is set, else its value member.
    bool is_nullable = false;
    std::size_t has_value_offset = 0;
    MemberLayout nullable_value{};
    const il2cpp::ObscuredDecoder* obscured = nullptr;  // a recognised protected-number wrapper
    bool members_available = false;
    MemberList members;  // own fields only, offsets within the unboxed value
};

class ClassLayoutCache {
public:
    ClassLayoutCache(il2cpp::ApiTables api, il2cpp::ObscuredDecoders& decoders) : api_(api), decoders_(decoders) {}

    // The returned entries stay valid and unchanged as long as the cache.
    const ObjectLayout& object_layout(il2cpp::Class* object_class);
    const ValueLayout& value_layout(il2cpp::Class* value_class);

private:
    il2cpp::ApiTables api_;
    il2cpp::ObscuredDecoders& decoders_;
    std::mutex mutex_;
    std::unordered_map<il2cpp::Class*, ObjectLayout> objects_;  // nodes are stable across rehashing
    std::unordered_map<il2cpp::Class*, ValueLayout> values_;
};

}  // namespace corvantile::capture
