#pragma once
// The two tables of runtime exports, filled on the start-up thread and afterwards only read.
// Il2CppApi is published as a whole or not at all; OptionalIl2CppApi keeps whatever the host found.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "il2cpp/api.h"

namespace corvantile::il2cpp {

inline constexpr const char* INIT_NOT_DONE_MESSAGE = "il2cpp::init() not called / failed";

// Where an export's address goes in its table (every entry is one pointer-sized function address).
struct ExportSlot {
    const char* name;
    std::size_t offset;
    bool required_by_startup = false;
};

inline constexpr std::array<ExportSlot, 29> REQUIRED_EXPORTS = {{
    {"il2cpp_domain_get", offsetof(Il2CppApi, domain_get)},
    {"il2cpp_thread_attach", offsetof(Il2CppApi, thread_attach)},
    {"il2cpp_thread_detach", offsetof(Il2CppApi, thread_detach)},
    {"il2cpp_domain_get_assemblies", offsetof(Il2CppApi, domain_get_assemblies)},
    {"il2cpp_assembly_get_image", offsetof(Il2CppApi, assembly_get_image)},
    {"il2cpp_image_get_name", offsetof(Il2CppApi, image_get_name)},
    {"il2cpp_class_from_name", offsetof(Il2CppApi, class_from_name)},
    {"il2cpp_class_get_method_from_name", offsetof(Il2CppApi, class_get_method_from_name)},
    {"il2cpp_class_get_field_from_name", offsetof(Il2CppApi, class_get_field_from_name)},
    {"il2cpp_field_get_offset", offsetof(Il2CppApi, field_get_offset)},
    {"il2cpp_runtime_invoke", offsetof(Il2CppApi, runtime_invoke)},
    {"il2cpp_object_new", offsetof(Il2CppApi, object_new)},
    {"il2cpp_object_get_class", offsetof(Il2CppApi, object_get_class)},
    {"il2cpp_string_chars", offsetof(Il2CppApi, string_chars)},
    {"il2cpp_string_length", offsetof(Il2CppApi, string_length)},
    {"il2cpp_class_get_name", offsetof(Il2CppApi, class_get_name)},
    {"il2cpp_class_get_static_field_data", offsetof(Il2CppApi, class_get_static_field_data)},
    {"il2cpp_class_get_type", offsetof(Il2CppApi, class_get_type)},
    {"il2cpp_type_get_object", offsetof(Il2CppApi, type_get_object)},
    {"il2cpp_class_get_methods", offsetof(Il2CppApi, class_get_methods)},
    {"il2cpp_method_get_name", offsetof(Il2CppApi, method_get_name)},
    {"il2cpp_method_get_param_count", offsetof(Il2CppApi, method_get_param_count)},
    {"il2cpp_method_get_param", offsetof(Il2CppApi, method_get_param)},
    {"il2cpp_type_get_name", offsetof(Il2CppApi, type_get_name)},
    {"il2cpp_string_new", offsetof(Il2CppApi, string_new)},
    {"il2cpp_method_get_flags", offsetof(Il2CppApi, method_get_flags)},
    {"il2cpp_class_get_nested_types", offsetof(Il2CppApi, class_get_nested_types)},
    {"il2cpp_array_new", offsetof(Il2CppApi, array_new)},
    {"il2cpp_gc_wbarrier_set_field", offsetof(Il2CppApi, gc_wbarrier_set_field)},
}};

inline constexpr std::array<ExportSlot, 35> OPTIONAL_EXPORTS = {{
    {"il2cpp_class_get_fields", offsetof(OptionalIl2CppApi, class_get_fields), true},
    {"il2cpp_field_get_name", offsetof(OptionalIl2CppApi, field_get_name)},
    {"il2cpp_field_get_type", offsetof(OptionalIl2CppApi, field_get_type)},
    {"il2cpp_field_get_offset", offsetof(OptionalIl2CppApi, field_get_offset)},
    {"il2cpp_field_get_flags", offsetof(OptionalIl2CppApi, field_get_flags)},
    {"il2cpp_field_static_get_value", offsetof(OptionalIl2CppApi, field_static_get_value)},
    {"il2cpp_type_get_type", offsetof(OptionalIl2CppApi, type_get_type)},
    {"il2cpp_array_length", offsetof(OptionalIl2CppApi, array_length)},
    {"il2cpp_object_get_class", offsetof(OptionalIl2CppApi, object_get_class), true},
    {"il2cpp_class_get_name", offsetof(OptionalIl2CppApi, class_get_name)},
    {"il2cpp_class_get_parent", offsetof(OptionalIl2CppApi, class_get_parent)},
    {"il2cpp_class_get_methods", offsetof(OptionalIl2CppApi, class_get_methods), true},
    {"il2cpp_method_get_param_count", offsetof(OptionalIl2CppApi, method_get_param_count)},
    {"il2cpp_method_get_param", offsetof(OptionalIl2CppApi, method_get_param)},
    {"il2cpp_method_get_name", offsetof(OptionalIl2CppApi, method_get_name)},
    {"il2cpp_type_get_name", offsetof(OptionalIl2CppApi, type_get_name)},
    {"il2cpp_class_from_type", offsetof(OptionalIl2CppApi, class_from_type)},
    {"il2cpp_class_is_enum", offsetof(OptionalIl2CppApi, class_is_enum)},
    {"il2cpp_class_is_valuetype", offsetof(OptionalIl2CppApi, class_is_valuetype)},
    {"il2cpp_class_value_size", offsetof(OptionalIl2CppApi, class_value_size)},
    {"il2cpp_class_get_element_class", offsetof(OptionalIl2CppApi, class_get_element_class)},
    {"il2cpp_image_get_class_count", offsetof(OptionalIl2CppApi, image_get_class_count), true},
    {"il2cpp_image_get_class", offsetof(OptionalIl2CppApi, image_get_class), true},
    {"il2cpp_class_from_name", offsetof(OptionalIl2CppApi, class_from_name)},
    {"il2cpp_domain_get", offsetof(OptionalIl2CppApi, domain_get)},
    {"il2cpp_domain_get_assemblies", offsetof(OptionalIl2CppApi, domain_get_assemblies), true},
    {"il2cpp_assembly_get_image", offsetof(OptionalIl2CppApi, assembly_get_image), true},
    {"il2cpp_image_get_name", offsetof(OptionalIl2CppApi, image_get_name)},
    {"il2cpp_class_get_method_from_name", offsetof(OptionalIl2CppApi, class_get_method_from_name), true},
    {"il2cpp_method_get_flags", offsetof(OptionalIl2CppApi, method_get_flags)},
    {"il2cpp_thread_current", offsetof(OptionalIl2CppApi, thread_current)},
    {"il2cpp_gchandle_new_weakref", offsetof(OptionalIl2CppApi, gchandle_new_weakref)},
    {"il2cpp_gchandle_get_target", offsetof(OptionalIl2CppApi, gchandle_get_target)},
    {"il2cpp_gchandle_free", offsetof(OptionalIl2CppApi, gchandle_free)},
    {"il2cpp_free", offsetof(OptionalIl2CppApi, free)},
}};

// The address of a runtime export, asked of the host by name each time.
void* resolve_export(const char* name);

class ExportTables {
public:
    // Resolves the 29 required exports in table order, stopping at the first the host cannot find,
    // and publishes them only when all were found. Succeeds at once when already published; a
    // failed call leaves the table unset, so the next call starts again from the first export.
    bool init();
    bool is_initialized() const { return published_.load(std::memory_order_acquire); }
    // Stops the process with INIT_NOT_DONE_MESSAGE before init() has succeeded.
    const Il2CppApi& api() const;

    // Resolves all 35 optional exports, storing each result, null or not; returns whether the
    // eight that start-up insists on are all present.
    bool load_optional_exports();
    const OptionalIl2CppApi& optional_api() const { return optional_; }

private:
    std::mutex init_mutex_;
    Il2CppApi api_{};
    std::atomic<bool> published_{false};
    OptionalIl2CppApi optional_{};
};

ExportTables& export_tables();

inline bool init() { return export_tables().init(); }
inline bool load_optional_exports() { return export_tables().load_optional_exports(); }
inline const Il2CppApi& api() { return export_tables().api(); }
inline const OptionalIl2CppApi& optional_api() { return export_tables().optional_api(); }

}  // namespace corvantile::il2cpp
