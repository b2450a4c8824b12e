#pragma once
// The managed runtime's exported C interface, reached by name through the host. The handles are
// opaque: the runtime owns them and they stay valid for the life of the process.

#include <cstddef>
#include <cstdint>

namespace corvantile::il2cpp {

// Declared but never defined, so handles can only be passed as pointers, and the compiler rejects
// a Class where a Type is wanted.
struct Domain;
struct Assembly;
struct Image;
struct Class;
struct Type;
struct Field;
struct Object;
struct String;
struct Array;
struct Thread;
struct Exception;

// A method record starts with the address of the method's compiled code (null without a body).
struct Method {
    // Must stay the first member, since it is read at offset 0 of the runtime's record. The
    // runtime's record is larger than this struct, so use it only through a pointer and never copy
    // it.
    void* code;
};

// Folds a failed lookup and a method without a body into one null, so the caller needs a single
// test.
inline void* compiled_code(const Method* method) { return method != nullptr ? method->code : nullptr; }

// Type kinds of the runtime's type enumeration that the plug-in distinguishes.
enum TypeKind : int {
    // The numbers are the runtime's own and must not be renumbered; compare them with the int that
    // type_get_type returns. Kinds outside this list do occur, so a switch needs a default branch.
    TYPE_BOOLEAN = 0x02,
    TYPE_CHAR = 0x03,
    TYPE_I1 = 0x04,
    TYPE_U1 = 0x05,
    TYPE_I2 = 0x06,
    TYPE_U2 = 0x07,
    TYPE_I4 = 0x08,
    TYPE_U4 = 0x09,
    TYPE_I8 = 0x0A,
    TYPE_U8 = 0x0B,
    TYPE_R4 = 0x0C,
    TYPE_R8 = 0x0D,
    TYPE_STRING = 0x0E,
    // An enum also reports this kind; class_is_enum tells it from a struct.
    TYPE_VALUETYPE = 0x11,
    TYPE_CLASS = 0x12,
    TYPE_ARRAY = 0x14,
    // Covers generic classes and generic structs alike, so the kind alone does not tell whether a
    // value is a reference.
    TYPE_GENERICINST = 0x15,
    TYPE_I = 0x18,
    TYPE_U = 0x19,
    TYPE_OBJECT = 0x1C,
    // One-dimensional arrays with lower bound zero; other array shapes report TYPE_ARRAY.
    TYPE_SZARRAY = 0x1D,
};

// Single bits, to be tested with & and not ==: a C# const field carries both this and the literal
// bit, 0x10 | 0x40 = 0x50.
inline constexpr std::uint32_t FIELD_ATTRIBUTE_STATIC = 0x10;
inline constexpr std::uint32_t FIELD_ATTRIBUTE_LITERAL = 0x40;
inline constexpr std::uint32_t METHOD_ATTRIBUTE_STATIC = 0x10;

// Memory layouts of the 64-bit runtime.
inline constexpr std::size_t OBJECT_HEADER_SIZE = 16;
// A 32-bit length fills bytes 16 to 19, and the UTF-16 units follow without padding: unit 3 lies
// at 20 + 3 * 2 = 26.
inline constexpr std::size_t STRING_LENGTH_OFFSET = 16;
inline constexpr std::size_t STRING_CHARS_OFFSET = 20;
// A bounds pointer sits between the 16-byte header and the length, hence 24. Elements begin at 32,
// so reference 2 of an array lies at 32 + 2 * 8 = 48.
inline constexpr std::size_t ARRAY_LENGTH_OFFSET = 24;
inline constexpr std::size_t ARRAY_ELEMENTS_OFFSET = 32;

// ---- call shapes of the exports -----------------------------------------------------------------
using domain_get_fn = Domain* (*)();
using thread_attach_fn = Thread* (*)(Domain*);
using thread_detach_fn = void (*)(Thread*);
using domain_get_assemblies_fn = const Assembly** (*)(const Domain*, std::size_t* count);
using assembly_get_image_fn = const Image* (*)(const Assembly*);
using image_get_name_fn = const char* (*)(const Image*);
using class_from_name_fn = Class* (*)(const Image*, const char* name_space, const char* name);
using class_get_method_from_name_fn = const Method* (*)(Class*, const char* name, int parameter_count);
using class_get_field_from_name_fn = Field* (*)(Class*, const char* name);
using field_get_offset_fn = std::size_t (*)(Field*);
using runtime_invoke_fn = Object* (*)(const Method*, void* object, void** parameters, Exception** exception);
using object_new_fn = Object* (*)(const Class*);
using object_get_class_fn = Class* (*)(Object*);
using string_chars_fn = char16_t* (*)(String*);
using string_length_fn = std::int32_t (*)(String*);
using class_get_name_fn = const char* (*)(Class*);
using class_get_static_field_data_fn = void* (*)(Class*);
using class_get_type_fn = const Type* (*)(Class*);
using type_get_object_fn = Object* (*)(const Type*);
using class_get_methods_fn = const Method* (*)(Class*, void** iterator);
using method_get_name_fn = const char* (*)(const Method*);
using method_get_param_count_fn = std::uint32_t (*)(const Method*);
using method_get_param_fn = const Type* (*)(const Method*, std::uint32_t index);
using type_get_name_fn = char* (*)(const Type*);
using string_new_fn = String* (*)(const char*);
using method_get_flags_fn = std::uint32_t (*)(const Method*, std::uint32_t* implementation_flags);
using class_get_nested_types_fn = Class* (*)(Class*, void** iterator);
using array_new_fn = Array* (*)(Class* element_class, std::uintptr_t length);
using gc_wbarrier_set_field_fn = void (*)(Object*, void** field_address, void* value);
using class_get_fields_fn = Field* (*)(Class*, void** iterator);
using field_get_name_fn = const char* (*)(Field*);
using field_get_type_fn = const Type* (*)(Field*);
using field_get_flags_fn = int (*)(Field*);
using field_static_get_value_fn = void (*)(Field*, void* value);
using type_get_type_fn = int (*)(const Type*);
using array_length_fn = std::uint32_t (*)(Array*);
using class_get_parent_fn = Class* (*)(Class*);
using class_from_type_fn = Class* (*)(const Type*);
using class_is_enum_fn = bool (*)(const Class*);
using class_is_valuetype_fn = bool (*)(const Class*);
using class_value_size_fn = std::int32_t (*)(Class*, std::uint32_t* alignment);
using class_get_element_class_fn = Class* (*)(Class*);
using image_get_class_count_fn = std::size_t (*)(const Image*);
using image_get_class_fn = const Class* (*)(const Image*, std::size_t index);
using thread_current_fn = Thread* (*)();
// A GC handle is held pointer-sized: 32 bits in today's runtime, a pointer in runtimes that make
// handles pointers; on x64 both pass in the same register.
using GcHandle = std::uintptr_t;
using gchandle_new_weakref_fn = GcHandle (*)(Object*, bool track_resurrection);
using gchandle_get_target_fn = Object* (*)(GcHandle handle);
using gchandle_free_fn = void (*)(GcHandle handle);
using free_fn = void (*)(void* memory);

// The 29 exports that must all exist; set as a whole or not at all.
struct Il2CppApi {
    // These entries have no default values, so a table must be filled completely before its first
    // use.
    domain_get_fn domain_get;
    // A thread the runtime does not know must attach before it touches managed objects; the
    // returned handle is what thread_detach takes.
    thread_attach_fn thread_attach;
    thread_detach_fn thread_detach;
    domain_get_assemblies_fn domain_get_assemblies;
    assembly_get_image_fn assembly_get_image;
    image_get_name_fn image_get_name;
    class_from_name_fn class_from_name;
    // Matches by name and parameter count only, so overloads with equal counts need their
    // parameter types compared through method_get_param.
    class_get_method_from_name_fn class_get_method_from_name;
    class_get_field_from_name_fn class_get_field_from_name;
    // Counts from the start of the object, header included. For an unboxed struct subtract
    // OBJECT_HEADER_SIZE: offset 20 becomes 4.
    field_get_offset_fn field_get_offset;
    // A managed exception comes back through the last argument, so test that before using the
    // result. A value-type result arrives boxed.
    runtime_invoke_fn runtime_invoke;
    // Only allocates; the constructor has to be invoked separately.
    object_new_fn object_new;
    object_get_class_fn object_get_class;
    string_chars_fn string_chars;
    string_length_fn string_length;
    class_get_name_fn class_get_name;
    class_get_static_field_data_fn class_get_static_field_data;
    class_get_type_fn class_get_type;
    type_get_object_fn type_get_object;
    // The iterator starts as null and the same variable is passed again until the call returns
    // null.
    class_get_methods_fn class_get_methods;
    method_get_name_fn method_get_name;
    method_get_param_count_fn method_get_param_count;
    method_get_param_fn method_get_param;
    type_get_name_fn type_get_name;
    string_new_fn string_new;
    method_get_flags_fn method_get_flags;
    class_get_nested_types_fn class_get_nested_types;
    array_new_fn array_new;
    // References stored into a managed object go through this, since a plain pointer write can
    // leave the collector unaware of the new reference.
    gc_wbarrier_set_field_fn gc_wbarrier_set_field;
};

// The 20 exports that may be missing, each possibly null; callers test every entry they use before
// calling it.
struct OptionalIl2CppApi {
    class_get_fields_fn class_get_fields = nullptr;
    field_get_name_fn field_get_name = nullptr;
    field_get_type_fn field_get_type = nullptr;
    field_get_flags_fn field_get_flags = nullptr;
    field_static_get_value_fn field_static_get_value = nullptr;
    type_get_type_fn type_get_type = nullptr;
    array_length_fn array_length = nullptr;
    class_get_parent_fn class_get_parent = nullptr;
    class_from_type_fn class_from_type = nullptr;
    class_is_enum_fn class_is_enum = nullptr;
    class_is_valuetype_fn class_is_valuetype = nullptr;
    class_value_size_fn class_value_size = nullptr;
    class_get_element_class_fn class_get_element_class = nullptr;
    image_get_class_count_fn image_get_class_count = nullptr;
    image_get_class_fn image_get_class = nullptr;
    thread_current_fn thread_current = nullptr;  // null for a thread the runtime does not know
    // The handle does not keep its object alive: the target reads as null once the object is
    // collected, and the handle itself still has to be freed.
    gchandle_new_weakref_fn gchandle_new_weakref = nullptr;
    gchandle_get_target_fn gchandle_get_target = nullptr;
    gchandle_free_fn gchandle_free = nullptr;
    free_fn free = nullptr;  // releases what il2cpp_type_get_name returned
};

// Both tables, for code that takes them as a parameter so that a test can hand it an optional table
// with entries taken out. Two references, passed and kept by value.
struct ApiTables {
    const Il2CppApi& required;
    const OptionalIl2CppApi& optional;
};

}  // namespace corvantile::il2cpp
