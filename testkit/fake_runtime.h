#pragma once
// A stand-in for the game's managed runtime: images in a domain, classes with namespaces, parents,
// nested types, enums and value types, fields at offsets that include the 16-byte object header,
// methods whose record starts with the compiled-code address, and objects, strings and arrays in
// the real 64-bit layouts. Every export of both tables answers il2cpp_resolve_symbol through the
// fake host, and each can be removed by name.
//
//     FakeRuntime runtime;                       // becomes the runtime the fake host resolves into
//     runtime.add_image("umamusume.dll");
//     il2cpp::Class* chara = runtime.add_class("Gallop", "TrainedChara")
//                                .field("_id", runtime.system.int32)
//                                .field("_name", runtime.system.string)
//                                .method("Get", {runtime.system.int32, runtime.system.boolean}, code);
//     il2cpp::Object* object = runtime.new_object(chara);
//     runtime.set_field<std::int32_t>(object, "_id", 5);
//     runtime.set_field(object, "_name", runtime.new_string(u"Rin"));
//     il2cpp::Array* roster = runtime.new_array(chara, 3);   // a "TrainedChara[]"
//     runtime.set_element(roster, 0, object);
//
// Handles are the addresses of the Fake* records below; objects, strings and arrays are owned by the
// runtime and freed with it. Only one FakeRuntime exists at a time. Like the real runtime it is
// called from one thread at a time (the game's main thread, or the start-up thread before it), so
// only its record of threads has a lock. Misuse that would crash the real runtime (a null handle, an
// unknown field name in a fixture, a collected object used) stops the process with a message
// instead.
//
// It holds the plug-in to the real runtime's contract where breaking it goes unnoticed at first:
//   - threads: it knows the thread that made it (the game's main thread) and the threads attached
//     through il2cpp_thread_attach until they detach. A call that may allocate on the managed heap
//     or initialise a class (il2cpp_type_get_object, il2cpp_class_get_method_from_name,
//     il2cpp_class_get_field_from_name, il2cpp_type_get_name, il2cpp_gchandle_new_weakref and the
//     object, string and array allocations) from any other thread is a breach, as is detaching a
//     thread from another one;
//   - the collector: collect() frees an object the game dropped; its memory is poisoned, weak
//     handles to it read null, and any later use of it stops the process;
//   - names: il2cpp_type_get_name allocates each text it returns, for il2cpp_free to release;
//     unfreed_names() counts the ones not released yet, and freeing anything else is a breach.
// Breaches are recorded; a runtime destroyed with breaches that no test took stops the process and
// lists them, so that no test passes over one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "il2cpp/api.h"

namespace corvantile::testkit {

struct FakeClass;

// Flags the runtime reports for the members the builder declares.
inline constexpr std::uint32_t FAKE_FIELD_FLAGS_INSTANCE = 0x0001;  // private
inline constexpr std::uint32_t FAKE_FIELD_FLAGS_STATIC = 0x0011;    // private static
inline constexpr std::uint32_t FAKE_FIELD_FLAGS_LITERAL = 0x0056;   // public static literal
inline constexpr std::uint32_t FAKE_FIELD_FLAGS_ENUM_VALUE = 0x0606;
inline constexpr std::uint32_t FAKE_METHOD_FLAGS_INSTANCE = 0x0086;  // public hide-by-sig
inline constexpr std::uint32_t FAKE_METHOD_FLAGS_STATIC = 0x0096;
// GC handles as a runtime that makes them pointers hands them out: above 32 bits, so that a holder
// that cuts them to 32 bits loses them.
inline constexpr il2cpp::GcHandle FAKE_GC_HANDLE_FIRST = 0x00007F3A00001010;
inline constexpr il2cpp::GcHandle FAKE_GC_HANDLE_STEP = 16;

struct FakeType {
    int kind = 0;  // il2cpp::TypeKind
    FakeClass* klass = nullptr;
    std::optional<std::string> name;  // what il2cpp_type_get_name answers; none for a nameless type
};

struct FakeField {
    std::string name;
    const FakeType* type = nullptr;
    FakeClass* owner = nullptr;
    std::size_t offset = 0;  // instance fields: from the object start; static fields: into static data
    std::size_t size = 0;
    std::uint32_t flags = 0;
    bool explicit_offset = false;
    std::int64_t constant = 0;  // literal fields
};

struct FakeMethod {
    il2cpp::Method record;  // first, as in the real runtime: the plug-in reads the code from here
    std::string name;
    FakeClass* owner = nullptr;
    std::vector<const FakeType*> parameters;
    std::uint32_t flags = 0;
};

struct FakeImage;

struct FakeAssembly {
    FakeImage* image = nullptr;
};

struct FakeImage {
    std::optional<std::string> name;
    std::vector<FakeClass*> classes;  // top-level and nested, in declaration order
};

enum class ClassKind { reference, value_type, enumeration };

struct FakeClass {
    std::string name_space;
    std::string name;
    ClassKind kind = ClassKind::reference;
    FakeImage* image = nullptr;
    FakeClass* parent = nullptr;
    FakeClass* declaring = nullptr;      // the outer class of a nested class
    FakeClass* element = nullptr;        // the element class of an array class
    FakeClass* underlying = nullptr;     // the integral class of an enum's value__ (Int32 unless set)
    FakeClass* array_class = nullptr;    // the array class of this element class, made on first use
    FakeType byval;
    std::size_t instance_size = il2cpp::OBJECT_HEADER_SIZE;
    std::optional<std::int32_t> value_size;  // set for primitives and by ClassBuilder::value_size
    std::vector<std::unique_ptr<FakeField>> fields;
    std::vector<std::unique_ptr<FakeMethod>> methods;
    std::vector<FakeClass*> nested;
    std::vector<std::uint64_t> static_data;
    bool listed = true;  // false once removed: lookups by name and the image no longer see it
};

// Conversions between the plug-in's opaque handles and the records behind them.
inline FakeClass* as_fake(il2cpp::Class* klass) { return reinterpret_cast<FakeClass*>(klass); }
inline FakeClass* as_fake(const il2cpp::Class* klass) { return reinterpret_cast<FakeClass*>(const_cast<il2cpp::Class*>(klass)); }
inline const FakeType* as_fake(const il2cpp::Type* type) { return reinterpret_cast<const FakeType*>(type); }
inline FakeField* as_fake(il2cpp::Field* field) { return reinterpret_cast<FakeField*>(field); }
inline const FakeMethod* as_fake(const il2cpp::Method* method) { return reinterpret_cast<const FakeMethod*>(method); }
inline FakeImage* as_fake(const il2cpp::Image* image) { return reinterpret_cast<FakeImage*>(const_cast<il2cpp::Image*>(image)); }
inline il2cpp::Class* as_handle(FakeClass* klass) { return reinterpret_cast<il2cpp::Class*>(klass); }
inline const il2cpp::Type* as_handle(const FakeType* type) { return reinterpret_cast<const il2cpp::Type*>(type); }
inline il2cpp::Field* as_handle(FakeField* field) { return reinterpret_cast<il2cpp::Field*>(field); }
inline const il2cpp::Method* as_handle(const FakeMethod* method) { return &method->record; }
inline il2cpp::Image* as_handle(FakeImage* image) { return reinterpret_cast<il2cpp::Image*>(image); }
inline il2cpp::Object* as_object(il2cpp::String* string) { return reinterpret_cast<il2cpp::Object*>(string); }
inline il2cpp::Object* as_object(il2cpp::Array* array) { return reinterpret_cast<il2cpp::Object*>(array); }

// A field or parameter type: a type handle, or a class standing for its by-value type.
class TypeRef {
public:
    TypeRef(const il2cpp::Type* type) : type_(as_fake(type)) {}
    TypeRef(il2cpp::Class* klass) : type_(klass != nullptr ? &as_fake(klass)->byval : nullptr) {}
    const FakeType* get() const { return type_; }

private:
    const FakeType* type_;
};

class FakeRuntime;

// Declares the members of one class; every call returns the builder, and it converts to the class.
// Instance fields are laid out in declaration order after the parent's fields, each at its natural
// alignment; declare a parent's fields before a child's.
class ClassBuilder {
public:
    ClassBuilder(FakeRuntime& runtime, FakeClass& klass) : runtime_(&runtime), class_(&klass) {}

    ClassBuilder& parent(il2cpp::Class* parent);
    ClassBuilder& field(std::string name, TypeRef type);
    ClassBuilder& field_at(std::string name, TypeRef type, std::size_t offset);
    ClassBuilder& static_field(std::string name, TypeRef type);
    // A static literal: an enum member (of the enum's own type) or an Int32 constant.
    ClassBuilder& literal(std::string name, std::int64_t value);
    ClassBuilder& method(std::string name, std::vector<TypeRef> parameters, void* code = nullptr);
    ClassBuilder& static_method(std::string name, std::vector<TypeRef> parameters, void* code = nullptr);
    // What il2cpp_class_value_size answers, instead of the laid-out size (0 means "unknown").
    ClassBuilder& value_size(std::int32_t size);
    // An enum's underlying integral type (Int32 by default): value__, the value size and the width
    // the constants are written at follow it. Set it before declaring any literal.
    ClassBuilder& underlying(il2cpp::Class* integral);

    il2cpp::Class* get() const { return as_handle(class_); }
    operator il2cpp::Class*() const { return get(); }
    const il2cpp::Type* type() const { return as_handle(&class_->byval); }

private:
    FakeRuntime* runtime_;
    FakeClass* class_;
};

class FakeRuntime {
public:
    FakeRuntime();
    ~FakeRuntime();
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    // The live runtime; stops the process when there is none.
    static FakeRuntime& current();

    // ---- exports -------------------------------------------------------------------------------
    // Every export name the fake answers (the union of both tables).
    static std::vector<std::string_view> export_names();
    // The address il2cpp_resolve_symbol answers: null for a removed or unknown name.
    void* export_address(std::string_view name) const;
    void remove_export(std::string_view name);
    // Each table as start-up fills it from these exports (a removed one null), for code that takes
    // its tables as parameters; a test may then take single entries out of the optional one.
    il2cpp::Il2CppApi required_table() const;
    il2cpp::OptionalIl2CppApi optional_table() const;
    // How often the plug-in called an export since this runtime was made.
    std::size_t calls(std::string_view export_name) const;
    // When false, il2cpp_domain_get answers null.
    bool domain_available = true;

    // ---- the domain's assemblies, in order ----------------------------------------------------
    il2cpp::Image* corlib() const { return as_handle(corlib_); }  // "mscorlib.dll", always first
    il2cpp::Image* add_image(std::string name);
    il2cpp::Image* add_unnamed_image();
    void add_null_assembly();
    void add_assembly_without_image();

    // ---- classes ------------------------------------------------------------------------------
    struct SystemClasses {
        il2cpp::Class* object;
        il2cpp::Class* value_type;
        il2cpp::Class* enumeration;
        il2cpp::Class* string;
        il2cpp::Class* boolean;
        il2cpp::Class* char16;
        il2cpp::Class* sbyte;
        il2cpp::Class* byte;
        il2cpp::Class* int16;
        il2cpp::Class* uint16;
        il2cpp::Class* int32;
        il2cpp::Class* uint32;
        il2cpp::Class* int64;
        il2cpp::Class* uint64;
        il2cpp::Class* single;
        il2cpp::Class* double_;
        il2cpp::Class* intptr;
        il2cpp::Class* uintptr;
        il2cpp::Class* runtime_type;
    };
    SystemClasses system{};

    // Adds to the image added last (the corlib before any other). Reference classes derive from
    // System.Object, value types from System.ValueType, enums from System.Enum with an Int32 value__ (see
    // ClassBuilder::underlying for other widths).
    ClassBuilder add_class(std::string name_space, std::string name, ClassKind kind = ClassKind::reference);
    ClassBuilder add_class(il2cpp::Image* image, std::string name_space, std::string name,
                           ClassKind kind = ClassKind::reference);
    // A nested class: found only through its outer class; its type name is "Outer.Name", as the real
    // runtime writes it.
    ClassBuilder add_nested_class(il2cpp::Class* outer, std::string name, ClassKind kind = ClassKind::reference);
    ClassBuilder edit(il2cpp::Class* klass) { return ClassBuilder(*this, *as_fake(klass)); }
    void remove_class(il2cpp::Class* klass);
    // Damage to a declared field, for the checks of fields resolved by name: a new name (the old one
    // is no longer found), an offset or a type of the test's choosing (the class is laid out again;
    // make objects of it afterwards).
    void rename_field(il2cpp::Class* klass, std::string_view name, std::string new_name);
    void move_field(il2cpp::Class* klass, std::string_view name, std::size_t offset);
    // A game update that changes a field's declared type (an object reference made a struct, say).
    void retype_field(il2cpp::Class* klass, std::string_view name, TypeRef type);
    // "Name[]" in the element's namespace, element class attached; one per element class.
    il2cpp::Class* array_class(il2cpp::Class* element);
    const il2cpp::Type* type_of(il2cpp::Class* klass) const { return as_handle(&as_fake(klass)->byval); }
    // A parameter whose type the runtime does not give (il2cpp_method_get_param answers null for it,
    // as it does past the last parameter); every type it gives has a name.
    const il2cpp::Type* missing_type() const { return as_handle(&missing_type_); }

    // ---- methods ------------------------------------------------------------------------------
    // The method of that name declared by the class itself; any parameter count when -1.
    const il2cpp::Method* method(il2cpp::Class* klass, std::string_view name, int parameter_count = -1) const;
    void set_method_code(const il2cpp::Method* method, void* code);
    void remove_method(il2cpp::Class* klass, std::string_view name);

    // ---- threads, the collector, names and breaches ---------------------------------------------
    // Whether the calling thread is one the runtime knows.
    bool knows_current_thread() const;
    // A thread its owner attached (a companion's, say), known until it is forgotten.
    void know_current_thread();
    void forget_current_thread();
    // The game drops the object and the collector frees it (see above). A string or array as well.
    void collect(il2cpp::Object* object);
    bool collected(const void* object) const;
    // Weak handles made and not freed yet.
    std::size_t live_handles() const { return handles_.size(); }
    std::size_t unfreed_names() const { return names_.size(); }
    // The breaches recorded so far, which the runtime then forgets.
    std::vector<std::string> take_breaches();
    void record_breach(std::string breach);

    // ---- objects ------------------------------------------------------------------------------
    il2cpp::Object* new_object(il2cpp::Class* klass);
    il2cpp::String* new_string(std::u16string_view text);
    il2cpp::String* new_string_utf8(std::string_view text);
    il2cpp::Array* new_array(il2cpp::Class* element_class, std::size_t length);
    // The System.Type object of a type (one per type), and back.
    il2cpp::Object* type_object(const il2cpp::Type* type);
    const il2cpp::Type* type_of_object(il2cpp::Object* type_object) const;

    static std::u16string string_text(il2cpp::String* string);
    static std::size_t array_length(il2cpp::Array* array);
    void* element_address(il2cpp::Array* array, std::size_t index) const;
    // The offset the runtime reports for a field of the class or one of its parents.
    std::size_t field_offset(il2cpp::Class* klass, std::string_view name) const;

    template <class T>
    void set_field(il2cpp::Object* object, std::string_view name, const T& value) {
        write(field_address(object, name, sizeof(T)), value);
    }
    template <class T>
    T get_field(il2cpp::Object* object, std::string_view name) const {
        return read<T>(field_address(object, name, sizeof(T)));
    }
    // A field of an unboxed value (an inline field or an array element) of the given value class.
    template <class T>
    void set_inline_field(void* value, il2cpp::Class* value_class, std::string_view name, const T& field_value) {
        write(inline_field_address(value, value_class, name, sizeof(T)), field_value);
    }
    template <class T>
    T get_inline_field(void* value, il2cpp::Class* value_class, std::string_view name) const {
        return read<T>(inline_field_address(value, value_class, name, sizeof(T)));
    }
    template <class T>
    void set_element(il2cpp::Array* array, std::size_t index, const T& value) {
        write(checked_element_address(array, index, sizeof(T)), value);
    }
    template <class T>
    T get_element(il2cpp::Array* array, std::size_t index) const {
        return read<T>(checked_element_address(array, index, sizeof(T)));
    }
    template <class T>
    void set_static_field(il2cpp::Class* klass, std::string_view name, const T& value) {
        write(static_field_address(klass, name, sizeof(T)), value);
    }

private:
    friend class ClassBuilder;
    friend struct FakeRuntimeExports;

    template <class T>
    static void write(void* address, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(address, &value, sizeof(T));
    }
    template <class T>
    static T read(const void* address) {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, address, sizeof(T));
        return value;
    }

    FakeField& add_field(FakeClass& klass, std::string name, const FakeType* type, std::uint32_t flags,
                         std::optional<std::size_t> offset);
    FakeMethod& add_method(FakeClass& klass, std::string name, std::vector<TypeRef> parameters, void* code,
                           std::uint32_t flags);
    static void lay_out(FakeClass& klass);
    static std::size_t storage_size(const FakeType& type);
    static FakeField* find_field(FakeClass* klass, std::string_view name);
    il2cpp::Object* allocate(FakeClass& klass, std::size_t size);
    FakeClass& new_class(FakeImage* image, std::string name_space, std::string name, ClassKind kind);
    FakeImage& new_image(std::optional<std::string> name);
    il2cpp::Class* add_system_class(std::string name, int kind, ClassKind class_kind, std::int32_t value_size);
    void* field_address(il2cpp::Object* object, std::string_view name, std::size_t size) const;
    void* inline_field_address(void* value, il2cpp::Class* value_class, std::string_view name, std::size_t size) const;
    void* checked_element_address(il2cpp::Array* array, std::size_t index, std::size_t size) const;
    void* static_field_address(il2cpp::Class* klass, std::string_view name, std::size_t size);

    std::vector<std::unique_ptr<FakeImage>> images_;
    std::vector<std::unique_ptr<FakeAssembly>> assemblies_;
    std::vector<FakeAssembly*> assembly_list_;  // what il2cpp_domain_get_assemblies hands out, nulls included
    std::vector<std::unique_ptr<FakeClass>> classes_;
    std::vector<std::unique_ptr<FakeMethod>> removed_methods_;
    std::vector<std::unique_ptr<std::uint64_t[]>> allocations_;
    std::map<const FakeType*, il2cpp::Object*> type_objects_;
    std::vector<std::string> removed_exports_;
    FakeImage* corlib_ = nullptr;
    FakeImage* last_image_ = nullptr;
    FakeType missing_type_;

    struct FakeThread {
        bool attached = false;  // through il2cpp_thread_attach, not the game's main thread
    };
    mutable std::mutex threads_mutex_;
    std::map<std::thread::id, std::unique_ptr<FakeThread>> threads_;
    std::vector<std::string> breaches_;
    std::map<const void*, std::size_t> collected_;  // address, size
    std::map<il2cpp::GcHandle, il2cpp::Object*> handles_;  // target null once collected
    il2cpp::GcHandle next_handle_ = FAKE_GC_HANDLE_FIRST;
    std::map<void*, std::unique_ptr<char[]>> names_;
    std::unordered_map<const void*, std::size_t> allocation_sizes_;
};

// Binds the fake host and fills the plug-in's process-wide export tables from the live runtime, for
// unit tests of code that reaches the runtime through them. The exports are the same functions for
// every FakeRuntime, so the required table stays valid once set; the optional table is filled afresh
// on every call. False when the live runtime lacks a required export.
bool bind_runtime_tables();

}  // namespace corvantile::testkit
