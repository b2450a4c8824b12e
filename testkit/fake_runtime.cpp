#include "testkit/fake_runtime.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "il2cpp/exports.h"
#include "testkit/fake_host.h"

namespace corvantile::testkit {
namespace {

FakeRuntime* live_runtime = nullptr;
int domain_token;

constexpr unsigned char POISON = 0xDD;

// Aborts instead of throwing, because a failure may occur below a call made through a C function
// pointer. The precision in the format is needed since a string_view need not end in a zero byte.
[[noreturn]] void die(std::string_view message) {
    std::fprintf(stderr, "fake runtime: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

// Returns the handle it checked, so a check can sit inside the expression that uses the handle.
// The message is built only on failure.
template <class T>
T* require(T* handle, const char* what) {
    if (handle == nullptr) die(std::string(what) + " called with a null handle");
    return handle;
}

// Rounds up to the next multiple: align_up(17, 4) is 20 / 4 * 4 = 20, and an already aligned value
// is unchanged. The alignment must not be zero, since it is a divisor.
std::size_t align_up(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Takes the largest power of two not above the size, capped at 8: a size of 6 gives 4 and 24 gives
// 8. The inner max turns size 0 into alignment 1, because bit_floor(0) is 0 and align_up would
// then divide by zero.
std::size_t natural_alignment(std::size_t size) { return std::min<std::size_t>(8, std::bit_floor(std::max<std::size_t>(size, 1))); }

// Enums count as value classes here, since the test is only for not being a reference.
bool is_value_class(const FakeClass& klass) { return klass.kind != ClassKind::reference; }

// instance_size describes the boxed form, header included, so the header is taken off to get the
// bytes a value occupies inline. A struct without fields still takes one byte, which keeps array
// elements at distinct addresses.
std::size_t laid_out_value_size(const FakeClass& klass) {
    return std::max<std::size_t>(1, klass.instance_size - il2cpp::OBJECT_HEADER_SIZE);
}

// Value elements lie inline in the array, so an Int32 array advances 4 bytes per element, while an
// array of a reference class holds pointers.
std::size_t element_stride(const FakeClass& element) {
    return is_value_class(element) ? laid_out_value_size(element) : sizeof(void*);
}

std::string full_type_name(const FakeClass& klass) {
    if (klass.element != nullptr) return full_type_name(*klass.element) + "[]";
    if (klass.declaring != nullptr) return full_type_name(*klass.declaring) + "." + klass.name;
    return klass.name_space.empty() ? klass.name : klass.name_space + "." + klass.name;
}

// Decodes one sequence per pass and emits one or two UTF-16 units for it. Malformed input does not
// fail; it leaves replacement characters in the result.
std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 110 means 2, 1110 means 3 and
        // 11110 means 4. A stray continuation byte, or another byte that cannot start a sequence,
        // gets length 0.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // Keeps the payload bits of the lead byte. For length 0 the last branch computes a
        // meaningless number, which is dropped because valid is false.
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // Rejects a sequence cut off by the end of the text before the loop reads its continuation
        // bytes.
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte carries six payload bits, so the earlier ones move up by six.
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Only the bad lead byte is skipped, so decoding resumes at the very next byte. The
            // bytes E2 41 give U+FFFD followed by "A", and the letter is not swallowed.
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        // Code points above U+FFFF need a surrogate pair. For U+1F600 the remainder is 0xF600, its
        // top ten bits 0x3D give D83D and its low ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

}  // namespace

// ---- the exports ------------------------------------------------------------------------------

struct FakeRuntimeExports {
    static FakeRuntime& runtime() { return FakeRuntime::current(); }
    // The name passed as what appears in the message when the handle is null, so each export
    // passes its own name.
    static FakeClass& klass(const il2cpp::Class* handle, const char* what) { return *as_fake(require(handle, what)); }

    static il2cpp::Domain* domain_get() {
        return runtime().domain_available ? reinterpret_cast<il2cpp::Domain*>(&domain_token) : nullptr;
    }
    // A known thread's handle is its record; attaching a known thread answers the handle it has.
    static il2cpp::Thread* thread_attach(il2cpp::Domain* domain) {
        require(domain, "il2cpp_thread_attach");
        FakeRuntime& fake = runtime();
        std::lock_guard lock(fake.threads_mutex_);
        auto [it, inserted] = fake.threads_.try_emplace(std::this_thread::get_id(), nullptr);
        if (inserted) it->second = std::make_unique<FakeRuntime::FakeThread>(FakeRuntime::FakeThread{true});
        return reinterpret_cast<il2cpp::Thread*>(it->second.get());
    }
    static void thread_detach(il2cpp::Thread* thread) {
        FakeRuntime& fake = runtime();
        std::unique_lock lock(fake.threads_mutex_);
        auto it = fake.threads_.find(std::this_thread::get_id());
        if (it == fake.threads_.end() || reinterpret_cast<il2cpp::Thread*>(it->second.get()) != thread) {
            lock.unlock();
            return fake.record_breach("il2cpp_thread_detach of a thread other than the calling one");
        }
        if (!it->second->attached) {
            lock.unlock();
            return fake.record_breach("il2cpp_thread_detach of the game's main thread");
        }
        fake.threads_.erase(it);
    }
    static il2cpp::Thread* thread_current() {
        FakeRuntime& fake = runtime();
        std::lock_guard lock(fake.threads_mutex_);
        auto it = fake.threads_.find(std::this_thread::get_id());
        return it != fake.threads_.end() ? reinterpret_cast<il2cpp::Thread*>(it->second.get()) : nullptr;
    }
    // Calls that may allocate on the managed heap or initialise a class.
    static void allocating(const char* export_name) {
        FakeRuntime& fake = runtime();
        if (!fake.knows_current_thread()) {
            fake.record_breach(std::string(export_name) + " called on a thread the runtime does not know");
        }
    }
    static void* live(il2cpp::Object* object, const char* what) {
        require(object, what);
        if (runtime().collected(object)) die(std::string(what) + " called with an object the collector freed");
        return object;
    }
    // Like the real runtime, the domain argument is not consulted.
    static const il2cpp::Assembly** domain_get_assemblies(const il2cpp::Domain*, std::size_t* count) {
        std::vector<FakeAssembly*>& list = runtime().assembly_list_;
        *require(count, "il2cpp_domain_get_assemblies") = list.size();
        return static_cast<const il2cpp::Assembly**>(static_cast<void*>(list.data()));
    }
    static const il2cpp::Image* assembly_get_image(const il2cpp::Assembly* assembly) {
        return as_handle(reinterpret_cast<const FakeAssembly*>(require(assembly, "il2cpp_assembly_get_image"))->image);
    }
    static const char* image_get_name(const il2cpp::Image* image) {
        const FakeImage& fake = *as_fake(require(image, "il2cpp_image_get_name"));
        return fake.name ? fake.name->c_str() : nullptr;
    }
    static il2cpp::Class* class_from_name(const il2cpp::Image* image, const char* name_space, const char* name) {
        const FakeImage& fake = *as_fake(require(image, "il2cpp_class_from_name"));
        require(name_space, "il2cpp_class_from_name");
        require(name, "il2cpp_class_from_name");
        for (FakeClass* candidate : fake.classes) {
            if (candidate->listed && candidate->declaring == nullptr && candidate->name_space == name_space &&
                candidate->name == name) {
                return as_handle(candidate);
            }
        }
        return nullptr;
    }
    // Like the real runtime, these two also search the parent classes.
    static const il2cpp::Method* class_get_method_from_name(il2cpp::Class* handle, const char* name, int count) {
        allocating("il2cpp_class_get_method_from_name");
        require(name, "il2cpp_class_get_method_from_name");
        for (FakeClass* current = &klass(handle, "il2cpp_class_get_method_from_name"); current != nullptr;
             current = current->parent) {
            for (const auto& method : current->methods) {
                if (method->name == name && (count == -1 || method->parameters.size() == static_cast<std::size_t>(count))) {
                    return as_handle(method.get());
                }
            }
        }
        return nullptr;
    }
    static il2cpp::Field* class_get_field_from_name(il2cpp::Class* handle, const char* name) {
        allocating("il2cpp_class_get_field_from_name");
        require(name, "il2cpp_class_get_field_from_name");
        FakeField* field = FakeRuntime::find_field(&klass(handle, "il2cpp_class_get_field_from_name"), name);
        return field != nullptr ? as_handle(field) : nullptr;
    }
    static std::size_t field_get_offset(il2cpp::Field* field) { return as_fake(require(field, "il2cpp_field_get_offset"))->offset; }
    // The plug-in never invokes through the runtime; the export only has to exist.
    static il2cpp::Object* runtime_invoke(const il2cpp::Method*, void*, void**, il2cpp::Exception** exception) {
        if (exception != nullptr) *exception = nullptr;
        return nullptr;
    }
    static il2cpp::Object* object_new(const il2cpp::Class* handle) {
        allocating("il2cpp_object_new");
        return runtime().new_object(as_handle(&klass(handle, "il2cpp_object_new")));
    }
    static il2cpp::Class* object_get_class(il2cpp::Object* object) {
        return *reinterpret_cast<il2cpp::Class**>(live(object, "il2cpp_object_get_class"));
    }
    static char16_t* string_chars(il2cpp::String* string) {
        return reinterpret_cast<char16_t*>(reinterpret_cast<unsigned char*>(require(string, "il2cpp_string_chars")) +
                                           il2cpp::STRING_CHARS_OFFSET);
    }
    static std::int32_t string_length(il2cpp::String* string) {
        std::int32_t length;
        std::memcpy(&length, reinterpret_cast<unsigned char*>(require(string, "il2cpp_string_length")) + il2cpp::STRING_LENGTH_OFFSET,
                    sizeof length);
        return length;
    }
    static const char* class_get_name(il2cpp::Class* handle) { return klass(handle, "il2cpp_class_get_name").name.c_str(); }
    static void* class_get_static_field_data(il2cpp::Class* handle) {
        return klass(handle, "il2cpp_class_get_static_field_data").static_data.data();
    }
    static const il2cpp::Type* class_get_type(il2cpp::Class* handle) { return as_handle(&klass(handle, "il2cpp_class_get_type").byval); }
    static il2cpp::Object* type_get_object(const il2cpp::Type* type) {
        allocating("il2cpp_type_get_object");
        return runtime().type_object(require(type, "il2cpp_type_get_object"));
    }
    static const il2cpp::Method* class_get_methods(il2cpp::Class* handle, void** iterator) {
        return next(klass(handle, "il2cpp_class_get_methods").methods, require(iterator, "il2cpp_class_get_methods"),
                    [](const auto& method) { return as_handle(method.get()); });
    }
    static const char* method_get_name(const il2cpp::Method* method) {
        return as_fake(require(method, "il2cpp_method_get_name"))->name.c_str();
    }
    static std::uint32_t method_get_param_count(const il2cpp::Method* method) {
        return static_cast<std::uint32_t>(as_fake(require(method, "il2cpp_method_get_param_count"))->parameters.size());
    }
    static const il2cpp::Type* method_get_param(const il2cpp::Method* method, std::uint32_t index) {
        const FakeMethod& fake = *as_fake(require(method, "il2cpp_method_get_param"));
        if (index >= fake.parameters.size() || fake.parameters[index] == &runtime().missing_type_) return nullptr;
        return as_handle(fake.parameters[index]);
    }
    // Like the real runtime: a fresh copy for each call, which the caller releases with il2cpp_free.
    static char* type_get_name(const il2cpp::Type* type) {
        allocating("il2cpp_type_get_name");
        const FakeType& fake = *as_fake(require(type, "il2cpp_type_get_name"));
        if (!fake.name) die("il2cpp_type_get_name of a type the fixture gave no name");
        auto copy = std::make_unique<char[]>(fake.name->size() + 1);
        std::memcpy(copy.get(), fake.name->c_str(), fake.name->size() + 1);
        char* text = copy.get();
        runtime().names_.emplace(text, std::move(copy));
        return text;
    }
    static void free(void* memory) {
        if (memory == nullptr) return;
        FakeRuntime& fake = runtime();
        if (fake.names_.erase(memory) == 0) fake.record_breach("il2cpp_free of memory the runtime did not hand out");
    }
    static il2cpp::String* string_new(const char* text) {
        allocating("il2cpp_string_new");
        return runtime().new_string_utf8(require(text, "il2cpp_string_new"));
    }
    static std::uint32_t method_get_flags(const il2cpp::Method* method, std::uint32_t* implementation_flags) {
        if (implementation_flags != nullptr) *implementation_flags = 0;
        return as_fake(require(method, "il2cpp_method_get_flags"))->flags;
    }
    static il2cpp::Class* class_get_nested_types(il2cpp::Class* handle, void** iterator) {
        return next(klass(handle, "il2cpp_class_get_nested_types").nested, require(iterator, "il2cpp_class_get_nested_types"),
                    [](FakeClass* nested) { return as_handle(nested); });
    }
    static il2cpp::Array* array_new(il2cpp::Class* element, std::uintptr_t length) {
        allocating("il2cpp_array_new");
        return runtime().new_array(as_handle(&klass(element, "il2cpp_array_new")), length);
    }
    static void gc_wbarrier_set_field(il2cpp::Object*, void** field_address, void* value) {
        *require(field_address, "il2cpp_gc_wbarrier_set_field") = value;
    }
    static il2cpp::Field* class_get_fields(il2cpp::Class* handle, void** iterator) {
        return next(klass(handle, "il2cpp_class_get_fields").fields, require(iterator, "il2cpp_class_get_fields"),
                    [](const auto& field) { return as_handle(field.get()); });
    }
    static const char* field_get_name(il2cpp::Field* field) { return as_fake(require(field, "il2cpp_field_get_name"))->name.c_str(); }
    static const il2cpp::Type* field_get_type(il2cpp::Field* field) {
        return as_handle(as_fake(require(field, "il2cpp_field_get_type"))->type);
    }
    static int field_get_flags(il2cpp::Field* field) {
        return static_cast<int>(as_fake(require(field, "il2cpp_field_get_flags"))->flags);
    }
    static void field_static_get_value(il2cpp::Field* handle, void* value) {
        const FakeField& field = *as_fake(require(handle, "il2cpp_field_static_get_value"));
        require(value, "il2cpp_field_static_get_value");
        if ((field.flags & il2cpp::FIELD_ATTRIBUTE_LITERAL) != 0) {
            std::memcpy(value, &field.constant, std::min(field.size, sizeof field.constant));
        } else if ((field.flags & il2cpp::FIELD_ATTRIBUTE_STATIC) != 0) {
            std::memcpy(value, reinterpret_cast<const unsigned char*>(field.owner->static_data.data()) + field.offset, field.size);
        } else {
            die("il2cpp_field_static_get_value called for instance field " + field.name);
        }
    }
    static int type_get_type(const il2cpp::Type* type) { return as_fake(require(type, "il2cpp_type_get_type"))->kind; }
    static std::uint32_t array_length(il2cpp::Array* array) {
        return static_cast<std::uint32_t>(FakeRuntime::array_length(require(array, "il2cpp_array_length")));
    }
    static il2cpp::Class* class_get_parent(il2cpp::Class* handle) {
        FakeClass* parent = klass(handle, "il2cpp_class_get_parent").parent;
        return parent != nullptr ? as_handle(parent) : nullptr;
    }
    static il2cpp::Class* class_from_type(const il2cpp::Type* type) {
        FakeClass* owner = as_fake(require(type, "il2cpp_class_from_type"))->klass;
        return owner != nullptr ? as_handle(owner) : nullptr;
    }
    static bool class_is_enum(const il2cpp::Class* handle) {
        return klass(handle, "il2cpp_class_is_enum").kind == ClassKind::enumeration;
    }
    static bool class_is_valuetype(const il2cpp::Class* handle) { return is_value_class(klass(handle, "il2cpp_class_is_valuetype")); }
    static std::int32_t class_value_size(il2cpp::Class* handle, std::uint32_t* alignment) {
        const FakeClass& fake = klass(handle, "il2cpp_class_value_size");
        // As in the real runtime, a reference class answers its instance size less the header.
        const std::size_t size =
            is_value_class(fake) ? laid_out_value_size(fake) : fake.instance_size - il2cpp::OBJECT_HEADER_SIZE;
        if (alignment != nullptr) *alignment = static_cast<std::uint32_t>(natural_alignment(size));
        return fake.value_size ? *fake.value_size : static_cast<std::int32_t>(size);
    }
    // As in the real runtime: an array's element class, an enum's underlying class, else the class.
    static il2cpp::Class* class_get_element_class(il2cpp::Class* handle) {
        FakeClass& fake = klass(handle, "il2cpp_class_get_element_class");
        if (fake.element != nullptr) return as_handle(fake.element);
        if (fake.kind == ClassKind::enumeration) return fake.underlying != nullptr ? as_handle(fake.underlying) : runtime().system.int32;
        return handle;
    }
    static std::size_t image_get_class_count(const il2cpp::Image* image) {
        return as_fake(require(image, "il2cpp_image_get_class_count"))->classes.size();
    }
    static const il2cpp::Class* image_get_class(const il2cpp::Image* image, std::size_t index) {
        const FakeImage& fake = *as_fake(require(image, "il2cpp_image_get_class"));
        return index < fake.classes.size() ? as_handle(fake.classes[index]) : nullptr;
    }
    // Weak handles: they do not keep their target, and read null once the collector freed it.
    static il2cpp::GcHandle gchandle_new_weakref(il2cpp::Object* object, bool) {
        allocating("il2cpp_gchandle_new_weakref");
        FakeRuntime& fake = runtime();
        const il2cpp::GcHandle handle = fake.next_handle_;
        fake.next_handle_ += FAKE_GC_HANDLE_STEP;
        fake.handles_.emplace(handle, static_cast<il2cpp::Object*>(live(object, "il2cpp_gchandle_new_weakref")));
        return handle;
    }
    static il2cpp::Object* gchandle_get_target(il2cpp::GcHandle handle) {
        FakeRuntime& fake = runtime();
        auto it = fake.handles_.find(handle);
        if (it == fake.handles_.end()) die("il2cpp_gchandle_get_target of a handle never made or already freed");
        return it->second;
    }
    static void gchandle_free(il2cpp::GcHandle handle) {
        FakeRuntime& fake = runtime();
        if (fake.handles_.erase(handle) == 0) {
            fake.record_breach("il2cpp_gchandle_free of a handle never made or already freed");
        }
    }

    // The opaque cursor holds the count of items already handed out.
    template <class Item, class Convert>
    static auto next(const std::vector<Item>& items, void** iterator, Convert convert) -> decltype(convert(items[0])) {
        // The caller must start with a null cursor, which reads as index 0. Over two items the
        // cursor goes 0, 1, 2; the third call returns null, leaves it at 2, and further calls
        // return null again.
        const auto index = reinterpret_cast<std::uintptr_t>(*iterator);
        if (index >= items.size()) return nullptr;
        *iterator = reinterpret_cast<void*>(index + 1);
        return convert(items[index]);
    }
};

namespace {

// Each export counts its calls, so tests can see what the plug-in asked the runtime.
template <auto Body>
struct CountedExport;

// Matching on the function pointer recovers the return and parameter types, so call has the same
// signature as Body and can be used through the same function pointer type. Each export gets its
// own instantiation and therefore its own counter.
template <class R, class... Args, R (*Body)(Args...)>
struct CountedExport<Body> {
    // The counters are static and outlive any FakeRuntime, which is why its constructor resets
    // them.
    static inline std::atomic<std::size_t> calls{0};
    static R call(Args... args) {
        // Relaxed order suffices because the counter guards no other data. Counting happens before
        // the body runs.
        calls.fetch_add(1, std::memory_order_relaxed);
        return Body(args...);
    }
};

struct ExportEntry {
    std::string_view name;
    void* address;
    std::atomic<std::size_t>* calls;
};

// The address stored is that of the counting wrapper, not of the body. Code that looks an export
// up by name is counted, while testkit code that calls FakeRuntimeExports directly is not.
template <auto Body>
ExportEntry counted(std::string_view name) {
    return {name, reinterpret_cast<void*>(&CountedExport<Body>::call), &CountedExport<Body>::calls};
}

const std::vector<ExportEntry>& export_table() {
    using E = FakeRuntimeExports;
    static const std::vector<ExportEntry> table = {
        counted<&E::domain_get>("il2cpp_domain_get"),
        counted<&E::thread_attach>("il2cpp_thread_attach"),
        counted<&E::thread_detach>("il2cpp_thread_detach"),
        counted<&E::domain_get_assemblies>("il2cpp_domain_get_assemblies"),
        counted<&E::assembly_get_image>("il2cpp_assembly_get_image"),
        counted<&E::image_get_name>("il2cpp_image_get_name"),
        counted<&E::class_from_name>("il2cpp_class_from_name"),
        counted<&E::class_get_method_from_name>("il2cpp_class_get_method_from_name"),
        counted<&E::class_get_field_from_name>("il2cpp_class_get_field_from_name"),
        counted<&E::field_get_offset>("il2cpp_field_get_offset"),
        counted<&E::runtime_invoke>("il2cpp_runtime_invoke"),
        counted<&E::object_new>("il2cpp_object_new"),
        counted<&E::object_get_class>("il2cpp_object_get_class"),
        counted<&E::string_chars>("il2cpp_string_chars"),
        counted<&E::string_length>("il2cpp_string_length"),
        counted<&E::class_get_name>("il2cpp_class_get_name"),
        counted<&E::class_get_static_field_data>("il2cpp_class_get_static_field_data"),
        counted<&E::class_get_type>("il2cpp_class_get_type"),
        counted<&E::type_get_object>("il2cpp_type_get_object"),
        counted<&E::class_get_methods>("il2cpp_class_get_methods"),
        counted<&E::method_get_name>("il2cpp_method_get_name"),
        counted<&E::method_get_param_count>("il2cpp_method_get_param_count"),
        counted<&E::method_get_param>("il2cpp_method_get_param"),
        counted<&E::type_get_name>("il2cpp_type_get_name"),
        counted<&E::string_new>("il2cpp_string_new"),
        counted<&E::method_get_flags>("il2cpp_method_get_flags"),
        counted<&E::class_get_nested_types>("il2cpp_class_get_nested_types"),
        counted<&E::array_new>("il2cpp_array_new"),
        counted<&E::gc_wbarrier_set_field>("il2cpp_gc_wbarrier_set_field"),
        counted<&E::class_get_fields>("il2cpp_class_get_fields"),
        counted<&E::field_get_name>("il2cpp_field_get_name"),
        counted<&E::field_get_type>("il2cpp_field_get_type"),
        counted<&E::field_get_flags>("il2cpp_field_get_flags"),
        counted<&E::field_static_get_value>("il2cpp_field_static_get_value"),
        counted<&E::type_get_type>("il2cpp_type_get_type"),
        counted<&E::array_length>("il2cpp_array_length"),
        counted<&E::class_get_parent>("il2cpp_class_get_parent"),
        counted<&E::class_from_type>("il2cpp_class_from_type"),
        counted<&E::class_is_enum>("il2cpp_class_is_enum"),
        counted<&E::class_is_valuetype>("il2cpp_class_is_valuetype"),
        counted<&E::class_value_size>("il2cpp_class_value_size"),
        counted<&E::class_get_element_class>("il2cpp_class_get_element_class"),
        counted<&E::image_get_class_count>("il2cpp_image_get_class_count"),
        counted<&E::image_get_class>("il2cpp_image_get_class"),
        counted<&E::thread_current>("il2cpp_thread_current"),
        counted<&E::gchandle_new_weakref>("il2cpp_gchandle_new_weakref"),
        counted<&E::gchandle_get_target>("il2cpp_gchandle_get_target"),
        counted<&E::gchandle_free>("il2cpp_gchandle_free"),
        counted<&E::free>("il2cpp_free"),
    };
    return table;
}

const ExportEntry* find_export(std::string_view name) {
    for (const ExportEntry& entry : export_table()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

// ---- the builder ------------------------------------------------------------------------------

ClassBuilder& ClassBuilder::parent(il2cpp::Class* parent) {
    class_->parent = as_fake(require(parent, "ClassBuilder::parent"));
    // Instance fields start where the parent's end, so a new parent shifts them. Only this class
    // is laid out again; finish a parent before deriving from it, as existing children keep their
    // old offsets.
    FakeRuntime::lay_out(*class_);
    return *this;
}

ClassBuilder& ClassBuilder::field(std::string name, TypeRef type) {
    runtime_->add_field(*class_, std::move(name), type.get(), FAKE_FIELD_FLAGS_INSTANCE, std::nullopt);
    return *this;
}

// The offset counts from the start of the object, header included, also for a struct. Later
// layouts leave this field where it is and may let it overlap others.
ClassBuilder& ClassBuilder::field_at(std::string name, TypeRef type, std::size_t offset) {
    runtime_->add_field(*class_, std::move(name), type.get(), FAKE_FIELD_FLAGS_INSTANCE, offset);
    return *this;
}

ClassBuilder& ClassBuilder::static_field(std::string name, TypeRef type) {
    runtime_->add_field(*class_, std::move(name), type.get(), FAKE_FIELD_FLAGS_STATIC, std::nullopt);
    return *this;
}

ClassBuilder& ClassBuilder::literal(std::string name, std::int64_t value) {
    // A literal in an enum has the enum itself as its type, as enum members do in .NET metadata;
    // elsewhere it is an Int32 constant.
    const FakeType* type = class_->kind == ClassKind::enumeration ? &class_->byval : &as_fake(runtime_->system.int32)->byval;
    runtime_->add_field(*class_, std::move(name), type, FAKE_FIELD_FLAGS_LITERAL, std::nullopt).constant = value;
    return *this;
}

ClassBuilder& ClassBuilder::method(std::string name, std::vector<TypeRef> parameters, void* code) {
    runtime_->add_method(*class_, std::move(name), std::move(parameters), code, FAKE_METHOD_FLAGS_INSTANCE);
    return *this;
}

ClassBuilder& ClassBuilder::static_method(std::string name, std::vector<TypeRef> parameters, void* code) {
    runtime_->add_method(*class_, std::move(name), std::move(parameters), code, FAKE_METHOD_FLAGS_STATIC);
    return *this;
}

// Sets what the value size export reports without touching instance_size. On a class that has no
// fields it also makes lay_out return early, so the present size stays.
ClassBuilder& ClassBuilder::value_size(std::int32_t size) {
    class_->value_size = size;
    return *this;
}

ClassBuilder& ClassBuilder::underlying(il2cpp::Class* integral) {
    if (class_->kind != ClassKind::enumeration) die("underlying called for " + class_->name + ", which is not an enum");
    // Relies on add_class and add_nested_class adding this field before any other.
    FakeField& value = *class_->fields.front();  // value__, declared when the enum was added
    for (const auto& field : class_->fields) {
        // A literal records its storage size when it is declared. Changing the underlying class
        // afterwards would leave it with the old size, so this call has to come before the first
        // literal.
        if ((field->flags & il2cpp::FIELD_ATTRIBUTE_LITERAL) != 0) die("underlying called after literals of " + class_->name);
    }
    class_->underlying = as_fake(require(integral, "underlying"));
    // Type and size must change together before the new layout. With Byte as the underlying class
    // the value field shrinks from 4 bytes to 1, and so does the enum.
    value.type = &class_->underlying->byval;
    value.size = FakeRuntime::storage_size(*value.type);
    FakeRuntime::lay_out(*class_);
    return *this;
}

// ---- the runtime ------------------------------------------------------------------------------

FakeRuntime::FakeRuntime() {
    if (live_runtime != nullptr) die("only one FakeRuntime may exist at a time");
    live_runtime = this;
    for (const ExportEntry& entry : export_table()) entry.calls->store(0, std::memory_order_relaxed);

    corlib_ = &new_image("mscorlib.dll");
    system.object = add_system_class("Object", il2cpp::TYPE_OBJECT, ClassKind::reference, 0);
    system.value_type = add_system_class("ValueType", il2cpp::TYPE_CLASS, ClassKind::reference, 0);
    system.enumeration = add_system_class("Enum", il2cpp::TYPE_CLASS, ClassKind::reference, 0);
    as_fake(system.enumeration)->parent = as_fake(system.value_type);
    system.string = add_system_class("String", il2cpp::TYPE_STRING, ClassKind::reference, 0);
    system.boolean = add_system_class("Boolean", il2cpp::TYPE_BOOLEAN, ClassKind::value_type, 1);
    system.char16 = add_system_class("Char", il2cpp::TYPE_CHAR, ClassKind::value_type, 2);
    system.sbyte = add_system_class("SByte", il2cpp::TYPE_I1, ClassKind::value_type, 1);
    system.byte = add_system_class("Byte", il2cpp::TYPE_U1, ClassKind::value_type, 1);
    system.int16 = add_system_class("Int16", il2cpp::TYPE_I2, ClassKind::value_type, 2);
    system.uint16 = add_system_class("UInt16", il2cpp::TYPE_U2, ClassKind::value_type, 2);
    system.int32 = add_system_class("Int32", il2cpp::TYPE_I4, ClassKind::value_type, 4);
    system.uint32 = add_system_class("UInt32", il2cpp::TYPE_U4, ClassKind::value_type, 4);
    system.int64 = add_system_class("Int64", il2cpp::TYPE_I8, ClassKind::value_type, 8);
    system.uint64 = add_system_class("UInt64", il2cpp::TYPE_U8, ClassKind::value_type, 8);
    system.single = add_system_class("Single", il2cpp::TYPE_R4, ClassKind::value_type, 4);
    system.double_ = add_system_class("Double", il2cpp::TYPE_R8, ClassKind::value_type, 8);
    system.intptr = add_system_class("IntPtr", il2cpp::TYPE_I, ClassKind::value_type, 8);
    system.uintptr = add_system_class("UIntPtr", il2cpp::TYPE_U, ClassKind::value_type, 8);
    system.runtime_type = add_system_class("RuntimeType", il2cpp::TYPE_CLASS, ClassKind::reference, 0);
    edit(system.runtime_type).field("_impl", system.intptr);

    threads_.emplace(std::this_thread::get_id(), std::make_unique<FakeThread>());  // the game's main thread
    FakeHost::instance().set_symbol_resolver([this](std::string_view name) { return export_address(name); });
}

FakeRuntime::~FakeRuntime() {
    FakeHost::instance().set_symbol_resolver(nullptr);
    live_runtime = nullptr;
    if (!breaches_.empty()) {
        std::string list;
        for (const std::string& breach : breaches_) list += "\n  " + breach;
        die("the plug-in broke the runtime's contract:" + list);
    }
}

bool FakeRuntime::knows_current_thread() const {
    std::lock_guard lock(threads_mutex_);
    return threads_.contains(std::this_thread::get_id());
}

void FakeRuntime::know_current_thread() {
    std::lock_guard lock(threads_mutex_);
    threads_.try_emplace(std::this_thread::get_id(), std::make_unique<FakeThread>(FakeThread{true}));
}

void FakeRuntime::forget_current_thread() {
    std::lock_guard lock(threads_mutex_);
    threads_.erase(std::this_thread::get_id());
}

void FakeRuntime::record_breach(std::string breach) {
    std::lock_guard lock(threads_mutex_);
    breaches_.push_back(std::move(breach));
}

std::vector<std::string> FakeRuntime::take_breaches() {
    std::lock_guard lock(threads_mutex_);
    return std::exchange(breaches_, {});
}

void FakeRuntime::collect(il2cpp::Object* object) {
    require(object, "collect");
    auto size = allocation_sizes_.find(object);
    if (size == allocation_sizes_.end()) die("collect of an object the runtime did not allocate");
    if (!collected_.emplace(object, size->second).second) die("collect of an object collected already");
    std::memset(object, POISON, size->second);
    for (auto& [handle, target] : handles_) {
        if (target == object) target = nullptr;
    }
}

bool FakeRuntime::collected(const void* object) const { return collected_.contains(object); }

FakeRuntime& FakeRuntime::current() {
    if (live_runtime == nullptr) die("no FakeRuntime exists");
    return *live_runtime;
}

// Lists the full table, including names a test has removed.
std::vector<std::string_view> FakeRuntime::export_names() {
    std::vector<std::string_view> names;
    for (const ExportEntry& entry : export_table()) names.push_back(entry.name);
    return names;
}

void* FakeRuntime::export_address(std::string_view name) const {
    // Removal acts at lookup time only. An address obtained before remove_export keeps working, so
    // a test must remove an export before the tables are bound.
    if (std::find(removed_exports_.begin(), removed_exports_.end(), name) != removed_exports_.end()) return nullptr;
    const ExportEntry* entry = find_export(name);
    return entry != nullptr ? entry->address : nullptr;
}

void FakeRuntime::remove_export(std::string_view name) {
    // A misspelt name stops the test, which would otherwise pass without having removed anything.
    if (find_export(name) == nullptr) die("remove_export: no export named " + std::string(name));
    removed_exports_.emplace_back(name);
}

namespace {

template <class Table, std::size_t N>
Table table_of_exports(const FakeRuntime& runtime, const std::array<il2cpp::ExportSlot, N>& slots) {
    Table table{};
    for (const il2cpp::ExportSlot& slot : slots) {
        void* address = runtime.export_address(slot.name);
        std::memcpy(reinterpret_cast<unsigned char*>(&table) + slot.offset, &address, sizeof address);
    }
    return table;
}

}  // namespace

il2cpp::Il2CppApi FakeRuntime::required_table() const {
    return table_of_exports<il2cpp::Il2CppApi>(*this, il2cpp::REQUIRED_EXPORTS);
}

il2cpp::OptionalIl2CppApi FakeRuntime::optional_table() const {
    return table_of_exports<il2cpp::OptionalIl2CppApi>(*this, il2cpp::OPTIONAL_EXPORTS);
}

// Counts calls made through the exported address since this runtime was constructed, including
// those to an export removed later.
std::size_t FakeRuntime::calls(std::string_view export_name) const {
    const ExportEntry* entry = find_export(export_name);
    if (entry == nullptr) die("calls: no export named " + std::string(export_name));
    return entry->calls->load(std::memory_order_relaxed);
}

FakeImage& FakeRuntime::new_image(std::optional<std::string> name) {
    // The vector holds unique pointers, so the image keeps its address, and with it its handle,
    // when the vector grows.
    FakeImage& image = *images_.emplace_back(std::make_unique<FakeImage>());
    image.name = std::move(name);
    FakeAssembly& assembly = *assemblies_.emplace_back(std::make_unique<FakeAssembly>());
    assembly.image = &image;
    // This list is separate from the owning one because it is what the export hands out, and it
    // may also hold null entries.
    assembly_list_.push_back(&assembly);
    last_image_ = &image;
    return image;
}

il2cpp::Image* FakeRuntime::add_image(std::string name) { return as_handle(&new_image(std::move(name))); }

il2cpp::Image* FakeRuntime::add_unnamed_image() { return as_handle(&new_image(std::nullopt)); }

// Gives callers an assembly list with a null entry, to exercise how they handle it; the owning
// list is left alone.
void FakeRuntime::add_null_assembly() { assembly_list_.push_back(nullptr); }

// Only the visible list and the owner change. The last image stays the same, so add_class still
// targets the image added before.
void FakeRuntime::add_assembly_without_image() {
    assembly_list_.push_back(assemblies_.emplace_back(std::make_unique<FakeAssembly>()).get());
}

// Common part of creating system, ordinary, nested and array classes. It leaves the type name
// unset, since the full name depends on the declaring or element class, which callers assign
// afterwards.
FakeClass& FakeRuntime::new_class(FakeImage* image, std::string name_space, std::string name, ClassKind kind) {
    FakeClass& klass = *classes_.emplace_back(std::make_unique<FakeClass>());
    klass.name_space = std::move(name_space);
    klass.name = std::move(name);
    klass.kind = kind;
    klass.image = image;
    switch (kind) {
        case ClassKind::reference: klass.parent = as_fake(system.object); break;
        case ClassKind::value_type: klass.parent = as_fake(system.value_type); break;
        case ClassKind::enumeration: klass.parent = as_fake(system.enumeration); break;
    }
    // Enums are tagged as value types too, which sends storage_size to their own layout. System
    // and array classes overwrite this tag after the call.
    klass.byval.kind = kind == ClassKind::reference ? il2cpp::TYPE_CLASS : il2cpp::TYPE_VALUETYPE;
    klass.byval.klass = &klass;
    if (image != nullptr) image->classes.push_back(&klass);
    // Needs the parent set above, and gives a class without fields its parent's size.
    lay_out(klass);
    return klass;
}

il2cpp::Class* FakeRuntime::add_system_class(std::string name, int kind, ClassKind class_kind, std::int32_t value_size) {
    FakeClass& klass = new_class(corlib_, "System", std::move(name), class_kind);
    klass.byval.kind = kind;
    klass.byval.name = full_type_name(klass);
    if (value_size > 0) {
        klass.value_size = value_size;
        klass.instance_size = il2cpp::OBJECT_HEADER_SIZE + static_cast<std::size_t>(value_size);
    }
    // A primitive's one field holds the value itself, as in the corlib: a boxed Int32 or an element
    // of a Double[] read by reflection shows it.
    if (class_kind == ClassKind::value_type && value_size > 0) {
        add_field(klass, "m_value", &klass.byval, FAKE_FIELD_FLAGS_INSTANCE, il2cpp::OBJECT_HEADER_SIZE);
    }
    return as_handle(&klass);
}

ClassBuilder FakeRuntime::add_class(std::string name_space, std::string name, ClassKind kind) {
    // Classes go into the image created most recently, so the order of add_image and add_class
    // calls decides where they land.
    return add_class(as_handle(last_image_), std::move(name_space), std::move(name), kind);
}

ClassBuilder FakeRuntime::add_class(il2cpp::Image* image, std::string name_space, std::string name, ClassKind kind) {
    FakeClass& klass = new_class(as_fake(require(image, "add_class")), std::move(name_space), std::move(name), kind);
    klass.byval.name = full_type_name(klass);
    // An enum is stored as a single instance field, Int32 by default, which makes it 4 bytes wide.
    // It must be the first field, because ClassBuilder::underlying takes the front one.
    if (kind == ClassKind::enumeration) add_field(klass, "value__", &as_fake(system.int32)->byval, FAKE_FIELD_FLAGS_ENUM_VALUE, std::nullopt);
    return ClassBuilder(*this, klass);
}

ClassBuilder FakeRuntime::add_nested_class(il2cpp::Class* outer, std::string name, ClassKind kind) {
    FakeClass& declaring = *as_fake(require(outer, "add_nested_class"));
    // The namespace is left empty, as the outer class supplies it in the full name. The class
    // still joins the image's list through new_class.
    FakeClass& klass = new_class(declaring.image, "", std::move(name), kind);
    klass.declaring = &declaring;
    // Has to follow the assignment of declaring, or the name would lack the outer part: "Inner" in
    // place of "Game.Outer/Inner".
    klass.byval.name = full_type_name(klass);
    declaring.nested.push_back(&klass);
    if (kind == ClassKind::enumeration) add_field(klass, "value__", &as_fake(system.int32)->byval, FAKE_FIELD_FLAGS_ENUM_VALUE, std::nullopt);
    return ClassBuilder(*this, klass);
}

// Hides the class from lookups and listings but does not destroy it, so handles, objects and field
// types that refer to it still work.
void FakeRuntime::remove_class(il2cpp::Class* handle) {
    FakeClass& klass = *as_fake(require(handle, "remove_class"));
    klass.listed = false;
    if (klass.image != nullptr) std::erase(klass.image->classes, &klass);
    if (klass.declaring != nullptr) std::erase(klass.declaring->nested, &klass);
}

il2cpp::Class* FakeRuntime::array_class(il2cpp::Class* element) {
    FakeClass& element_class = *as_fake(require(element, "array_class"));
    // One array class is made per element class and then reused, so two arrays of the same element
    // have equal class handles.
    if (element_class.array_class == nullptr) {
        // The null image keeps new_class from listing the class; the real image is filled in just
        // after.
        FakeClass& klass = new_class(nullptr, element_class.name_space, element_class.name + "[]", ClassKind::reference);
        klass.image = element_class.image;  // belongs to the image, but is not one of its listed classes
        klass.element = &element_class;
        klass.byval.kind = il2cpp::TYPE_SZARRAY;
        klass.byval.name = full_type_name(klass);
        // This is the size of an empty array; new_array adds the room for elements.
        klass.instance_size = il2cpp::ARRAY_ELEMENTS_OFFSET;
        element_class.array_class = &klass;
    }
    return as_handle(element_class.array_class);
}

// Gives the bytes a variable of the type takes inside an object or static block, on a 64-bit
// target.
std::size_t FakeRuntime::storage_size(const FakeType& type) {
    switch (type.kind) {
        case il2cpp::TYPE_BOOLEAN:
        case il2cpp::TYPE_I1:
        case il2cpp::TYPE_U1: return 1;
        case il2cpp::TYPE_CHAR:
        case il2cpp::TYPE_I2:
        case il2cpp::TYPE_U2: return 2;
        case il2cpp::TYPE_I4:
        case il2cpp::TYPE_U4:
        case il2cpp::TYPE_R4: return 4;
        // Uses the struct's layout as it is now. add_field stores the result, so a struct must
        // have all its fields before it becomes the type of another field.
        case il2cpp::TYPE_VALUETYPE: return type.klass != nullptr ? laid_out_value_size(*type.klass) : sizeof(void*);
        default: return 8;  // 64-bit numbers and every reference
    }
}

FakeField& FakeRuntime::add_field(FakeClass& klass, std::string name, const FakeType* type, std::uint32_t flags,
                                  std::optional<std::size_t> offset) {
    FakeField& field = *klass.fields.emplace_back(std::make_unique<FakeField>());
    field.name = std::move(name);
    field.type = require(type, "add_field");
    field.owner = &klass;
    field.size = storage_size(*type);
    field.flags = flags;
    // A literal has a constant but no storage, so it takes part in neither the static block nor
    // the layout.
    if ((flags & il2cpp::FIELD_ATTRIBUTE_LITERAL) != 0) return field;
    if ((flags & il2cpp::FIELD_ATTRIBUTE_STATIC) != 0) {
        // Each static starts on a fresh 8-byte word, which aligns it whatever its size. After one
        // 4-byte static, a 12-byte one gets offset 8 and the block grows from one word to three.
        field.offset = klass.static_data.size() * sizeof(std::uint64_t);
        klass.static_data.resize(klass.static_data.size() + (field.size + 7) / 8);
        return field;
    }
    field.explicit_offset = offset.has_value();
    // For a field without a given offset the zero is only a placeholder, which lay_out replaces at
    // once.
    field.offset = offset.value_or(0);
    lay_out(klass);
    return field;
}

// Recomputes the offsets of automatic instance fields in declaration order. If end starts at 16,
// fields of 1, 4 and 2 bytes land at 16, 20 and 24 and end is 26; a struct then rounds to 28 and a
// reference class to 32. Objects allocated earlier are not resized.
void FakeRuntime::lay_out(FakeClass& klass) {
    if (klass.value_size && klass.fields.empty()) return;  // a primitive keeps its fixed size
    std::size_t end = klass.parent != nullptr ? klass.parent->instance_size : il2cpp::OBJECT_HEADER_SIZE;
    std::size_t largest_alignment = 1;
    for (const auto& field : klass.fields) {
        // Static fields live in static_data and their offsets have another base, so they must not
        // affect the instance size.
        if ((field->flags & il2cpp::FIELD_ATTRIBUTE_STATIC) != 0) continue;
        const std::size_t alignment = natural_alignment(field->size);
        if (!field->explicit_offset) field->offset = align_up(end, alignment);
        // An explicitly placed field may lie before the current end, so end moves only forward.
        end = std::max(end, field->offset + field->size);
        largest_alignment = std::max(largest_alignment, alignment);
    }
    // A struct is rounded to its largest field alignment so that consecutive array elements stay
    // aligned; a reference object is rounded to whole pointers.
    klass.instance_size = align_up(end, is_value_class(klass) ? largest_alignment : sizeof(void*));
}

// Parameter types are stored as pointers, so a null type is rejected here and not met later when a
// parameter is queried.
FakeMethod& FakeRuntime::add_method(FakeClass& klass, std::string name, std::vector<TypeRef> parameters, void* code,
                                    std::uint32_t flags) {
    FakeMethod& method = *klass.methods.emplace_back(std::make_unique<FakeMethod>());
    method.record.code = code;
    method.name = std::move(name);
    method.owner = &klass;
    for (const TypeRef& parameter : parameters) method.parameters.push_back(require(parameter.get(), "add_method"));
    method.flags = flags;
    return method;
}

// Searches this class only, unlike the export, which goes on to the parents. A parameter count of
// -1 takes the first method with the name.
const il2cpp::Method* FakeRuntime::method(il2cpp::Class* klass, std::string_view name, int parameter_count) const {
    for (const auto& method : as_fake(require(klass, "method"))->methods) {
        if (method->name == name &&
            (parameter_count == -1 || method->parameters.size() == static_cast<std::size_t>(parameter_count))) {
            return as_handle(method.get());
        }
    }
    return nullptr;
}

// The field may be inherited, in which case it is renamed in the class that declares it and so for
// every class deriving from that one. The offset does not change.
void FakeRuntime::rename_field(il2cpp::Class* klass, std::string_view name, std::string new_name) {
    FakeField* field = find_field(as_fake(require(klass, "rename_field")), name);
    if (field == nullptr) die("rename_field: no field named " + std::string(name) + " in " + as_fake(klass)->name);
    field->name = std::move(new_name);
}

void FakeRuntime::move_field(il2cpp::Class* klass, std::string_view name, std::size_t offset) {
    FakeField* field = find_field(as_fake(require(klass, "move_field")), name);
    if (field == nullptr) die("move_field: no field named " + std::string(name) + " in " + as_fake(klass)->name);
    field->offset = offset;
    // Without this mark the layout below would compute the automatic offset again and undo the
    // move.
    field->explicit_offset = true;
    // The declaring class is laid out, which may differ from the one passed in. Its later
    // automatic fields can shift, so move fields before allocating objects of the class.
    lay_out(*field->owner);
}

void FakeRuntime::retype_field(il2cpp::Class* klass, std::string_view name, TypeRef type) {
    FakeField* field = find_field(as_fake(require(klass, "retype_field")), name);
    if (field == nullptr) die("retype_field: no field named " + std::string(name) + " in " + as_fake(klass)->name);
    field->type = require(type.get(), "retype_field");
    field->size = storage_size(*field->type);
    lay_out(*field->owner);
}

void FakeRuntime::set_method_code(const il2cpp::Method* method, void* code) {
    // The method object stays the same, so handles already held see the new code pointer. Casting
    // away const is allowed because the object was not created const.
    const_cast<FakeMethod*>(as_fake(require(method, "set_method_code")))->record.code = code;
}

// Removes every overload of the name from this class, not from its parents, and accepts a name
// that matches nothing.
void FakeRuntime::remove_method(il2cpp::Class* klass, std::string_view name) {
    auto& methods = as_fake(require(klass, "remove_method"))->methods;
    for (auto it = methods.begin(); it != methods.end();) {
        if ((*it)->name == name) {
            removed_methods_.push_back(std::move(*it));  // handles stay valid for the test that kept one
            it = methods.erase(it);
        } else {
            ++it;
        }
    }
}

// Searches from the class up to the root, so a derived field hides a parent's of the same name;
// within one class the first declared wins. Static and literal fields are found too, so callers
// that need a certain sort must check the flags.
FakeField* FakeRuntime::find_field(FakeClass* klass, std::string_view name) {
    for (FakeClass* current = klass; current != nullptr; current = current->parent) {
        for (const auto& field : current->fields) {
            if (field->name == name) return field.get();
        }
    }
    return nullptr;
}

il2cpp::Object* FakeRuntime::allocate(FakeClass& klass, std::size_t size) {
    const std::size_t words = (std::max(size, il2cpp::OBJECT_HEADER_SIZE) + 7) / 8;
    std::uint64_t* memory = allocations_.emplace_back(std::make_unique<std::uint64_t[]>(words)).get();
    allocation_sizes_.emplace(memory, words * 8);
    FakeClass* class_pointer = &klass;
    std::memcpy(memory, &class_pointer, sizeof class_pointer);
    return reinterpret_cast<il2cpp::Object*>(memory);
}

il2cpp::Object* FakeRuntime::new_object(il2cpp::Class* handle) {
    FakeClass& klass = *as_fake(require(handle, "new_object"));
    // Strings and arrays need a length that instance_size does not include, so an object made here
    // would be too short for them.
    if (klass.element != nullptr || handle == system.string) die("new_object: use new_array or new_string for " + klass.name);
    return allocate(klass, klass.instance_size);
}

il2cpp::String* FakeRuntime::new_string(std::u16string_view text) {
    // The extra unit is the terminating zero, which needs no write because allocate returns zeroed
    // memory.
    const std::size_t bytes = il2cpp::STRING_CHARS_OFFSET + (text.size() + 1) * sizeof(char16_t);
    auto* memory = reinterpret_cast<unsigned char*>(allocate(*as_fake(system.string), bytes));
    // The length counts UTF-16 units without the terminator, so a character outside the basic
    // plane counts as two.
    const auto length = static_cast<std::int32_t>(text.size());
    std::memcpy(memory + il2cpp::STRING_LENGTH_OFFSET, &length, sizeof length);
    std::memcpy(memory + il2cpp::STRING_CHARS_OFFSET, text.data(), text.size() * sizeof(char16_t));
    return reinterpret_cast<il2cpp::String*>(memory);
}

il2cpp::String* FakeRuntime::new_string_utf8(std::string_view text) { return new_string(utf8_to_utf16(text)); }

il2cpp::Array* FakeRuntime::new_array(il2cpp::Class* element_class, std::size_t length) {
    FakeClass& klass = *as_fake(array_class(element_class));
    // Three Int32 elements add 12 bytes and three references add 24, after the fixed part of the
    // array.
    const std::size_t bytes = il2cpp::ARRAY_ELEMENTS_OFFSET + length * element_stride(*klass.element);
    auto* memory = reinterpret_cast<unsigned char*>(allocate(klass, bytes));
    const auto stored_length = static_cast<std::uintptr_t>(length);
    std::memcpy(memory + il2cpp::ARRAY_LENGTH_OFFSET, &stored_length, sizeof stored_length);
    return reinterpret_cast<il2cpp::Array*>(memory);
}

il2cpp::Object* FakeRuntime::type_object(const il2cpp::Type* type) {
    const FakeType* fake = as_fake(require(type, "type_object"));
    // The cache gives a type one object for the runtime's lifetime, so comparing type objects by
    // address works. The null entry is filled in right away when it is new.
    auto [it, inserted] = type_objects_.try_emplace(fake, nullptr);
    if (inserted) {
        it->second = new_object(system.runtime_type);
        // The pointer has the 8 bytes of the IntPtr field, as the size check in field_address
        // demands.
        set_field(it->second, "_impl", type);
    }
    return it->second;
}

const il2cpp::Type* FakeRuntime::type_of_object(il2cpp::Object* type_object) const {
    return get_field<const il2cpp::Type*>(require(type_object, "type_of_object"), "_impl");
}

// Calls the export bodies directly, so reading a string in a test does not raise the counts that
// calls reports. A negative length is treated as empty.
std::u16string FakeRuntime::string_text(il2cpp::String* string) {
    const std::int32_t length = FakeRuntimeExports::string_length(string);
    return std::u16string(FakeRuntimeExports::string_chars(string), static_cast<std::size_t>(std::max(length, 0)));
}

std::size_t FakeRuntime::array_length(il2cpp::Array* array) {
    std::uintptr_t length;
    std::memcpy(&length, reinterpret_cast<unsigned char*>(require(array, "array_length")) + il2cpp::ARRAY_LENGTH_OFFSET,
                sizeof length);
    return length;
}

// Does not check the index, and the object must be an array, because the stride comes from its
// element class.
void* FakeRuntime::element_address(il2cpp::Array* array, std::size_t index) const {
    const FakeClass& klass = *as_fake(FakeRuntimeExports::object_get_class(as_object(require(array, "element_address"))));
    return reinterpret_cast<unsigned char*>(array) + il2cpp::ARRAY_ELEMENTS_OFFSET + index * element_stride(*klass.element);
}

void* FakeRuntime::checked_element_address(il2cpp::Array* array, std::size_t index, std::size_t size) const {
    const FakeClass& klass = *as_fake(FakeRuntimeExports::object_get_class(as_object(require(array, "element access"))));
    if (index >= array_length(array)) die("element index out of range in " + klass.name);
    // Comparing with the stride catches a test that reads elements as the wrong type, for example
    // 8 bytes from an Int32 array.
    if (size != element_stride(*klass.element)) die("element access with the wrong size in " + klass.name);
    return element_address(array, index);
}

std::size_t FakeRuntime::field_offset(il2cpp::Class* klass, std::string_view name) const {
    FakeField* field = find_field(as_fake(require(klass, "field_offset")), name);
    if (field == nullptr) die("no field named " + std::string(name) + " in " + as_fake(klass)->name);
    return field->offset;
}

void* FakeRuntime::field_address(il2cpp::Object* object, std::string_view name, std::size_t size) const {
    if (collected(require(object, "field access"))) die("field " + std::string(name) + " of an object the collector freed");
    FakeClass* klass = as_fake(FakeRuntimeExports::object_get_class(object));
    FakeField* field = find_field(klass, name);
    if (field == nullptr) die("no field named " + std::string(name) + " in " + klass->name);
    if (field->size != size) die("field " + field->name + " accessed with the wrong size");
    return reinterpret_cast<unsigned char*>(object) + field->offset;
}

void* FakeRuntime::inline_field_address(void* value, il2cpp::Class* value_class, std::string_view name,
                                        std::size_t size) const {
    FakeField* field = find_field(as_fake(require(value_class, "inline field access")), name);
    if (field == nullptr) die("no field named " + std::string(name) + " in " + as_fake(value_class)->name);
    if (field->size != size) die("field " + field->name + " accessed with the wrong size");
    // Field offsets include the object header, but a value stored inline has none, so the header
    // is subtracted. A first field placed right after the header thus ends up at the value's own
    // address.
    return static_cast<unsigned char*>(require(value, "inline field access")) + field->offset - il2cpp::OBJECT_HEADER_SIZE;
}

void* FakeRuntime::static_field_address(il2cpp::Class* klass, std::string_view name, std::size_t size) {
    FakeClass& fake = *as_fake(require(klass, "static field access"));
    FakeField* field = find_field(&fake, name);
    // Instance fields have offsets into objects and literals have no storage, so neither may be
    // used to index static_data.
    if (field == nullptr || (field->flags & il2cpp::FIELD_ATTRIBUTE_STATIC) == 0 ||
        (field->flags & il2cpp::FIELD_ATTRIBUTE_LITERAL) != 0) {
        die("no static field named " + std::string(name) + " in " + fake.name);
    }
    if (field->size != size) die("field " + field->name + " accessed with the wrong size");
    // Inherited statics live in the declaring class's block. The address may go stale when that
    // class gets another static field.
    return reinterpret_cast<unsigned char*>(field->owner->static_data.data()) + field->offset;
}

// Connects the il2cpp function tables to the live runtime. The result depends only on
// il2cpp::init; what loading the optional exports returns is discarded, so a test can remove an
// optional one and still bind.
bool bind_runtime_tables() {
    FakeRuntime::current();  // stops the process when there is no runtime to bind
    bind_fake_host();
    if (!il2cpp::init()) return false;
    (void)il2cpp::load_optional_exports();
    return true;
}

}  // namespace corvantile::testkit
