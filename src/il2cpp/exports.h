#pragma once
// The two tables of runtime exports, filled on the start-up thread and afterwards only read.
// Il2CppApi is published as a whole or not at all; OptionalIl2CppApi keeps whatever the host found.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "il2cpp/api.h"

namespace corvantile::il2cpp {

inline constexpr const char* INIT_NOT_DONE_MESSAGE = "il2cpp::init() not called / failed";

// Where an export's address goes in one of the tables (every entry is one pointer-sized function
// address), and whether start-up needs it.
struct ExportSlot {
    const char* name = nullptr;
    std::size_t offset = 0;
    bool required_by_startup = false;
};

inline constexpr std::size_t NO_SLOT = SIZE_MAX;

// Every export the plug-in asks for, once: where it goes in the required table and in the optional
// one (NO_SLOT where that table has no entry for it). Start-up needs every export of the required
// table and the few optional-only ones marked STARTUP_NEEDS; the optional table's other entries may
// be missing, and their users test them before each call.
struct RuntimeExport {
    const char* name;
    std::size_t required_offset;
    std::size_t optional_offset;
    bool startup_needs_optional_only = false;

    constexpr bool needed_by_startup() const { return required_offset != NO_SLOT || startup_needs_optional_only; }
};

inline constexpr bool STARTUP_NEEDS = true;

inline constexpr RuntimeExport RUNTIME_EXPORTS[] = {
    {"il2cpp_domain_get", offsetof(Il2CppApi, domain_get), offsetof(OptionalIl2CppApi, domain_get)},
    {"il2cpp_thread_attach", offsetof(Il2CppApi, thread_attach), NO_SLOT},
    {"il2cpp_thread_detach", offsetof(Il2CppApi, thread_detach), NO_SLOT},
    {"il2cpp_domain_get_assemblies", offsetof(Il2CppApi, domain_get_assemblies),
     offsetof(OptionalIl2CppApi, domain_get_assemblies)},
    {"il2cpp_assembly_get_image", offsetof(Il2CppApi, assembly_get_image),
     offsetof(OptionalIl2CppApi, assembly_get_image)},
    {"il2cpp_image_get_name", offsetof(Il2CppApi, image_get_name), offsetof(OptionalIl2CppApi, image_get_name)},
    {"il2cpp_class_from_name", offsetof(Il2CppApi, class_from_name), offsetof(OptionalIl2CppApi, class_from_name)},
    {"il2cpp_class_get_method_from_name", offsetof(Il2CppApi, class_get_method_from_name),
     offsetof(OptionalIl2CppApi, class_get_method_from_name)},
    {"il2cpp_class_get_field_from_name", offsetof(Il2CppApi, class_get_field_from_name), NO_SLOT},
    {"il2cpp_field_get_offset", offsetof(Il2CppApi, field_get_offset), offsetof(OptionalIl2CppApi, field_get_offset)},
    {"il2cpp_runtime_invoke", offsetof(Il2CppApi, runtime_invoke), NO_SLOT},
    {"il2cpp_object_new", offsetof(Il2CppApi, object_new), NO_SLOT},
    {"il2cpp_object_get_class", offsetof(Il2CppApi, object_get_class), offsetof(OptionalIl2CppApi, object_get_class)},
    {"il2cpp_string_chars", offsetof(Il2CppApi, string_chars), NO_SLOT},
    {"il2cpp_string_length", offsetof(Il2CppApi, string_length), NO_SLOT},
    {"il2cpp_class_get_name", offsetof(Il2CppApi, class_get_name), offsetof(OptionalIl2CppApi, class_get_name)},
    {"il2cpp_class_get_static_field_data", offsetof(Il2CppApi, class_get_static_field_data), NO_SLOT},
    {"il2cpp_class_get_type", offsetof(Il2CppApi, class_get_type), NO_SLOT},
    {"il2cpp_type_get_object", offsetof(Il2CppApi, type_get_object), NO_SLOT},
    {"il2cpp_class_get_methods", offsetof(Il2CppApi, class_get_methods),
     offsetof(OptionalIl2CppApi, class_get_methods)},
    {"il2cpp_method_get_name", offsetof(Il2CppApi, method_get_name), offsetof(OptionalIl2CppApi, method_get_name)},
    {"il2cpp_method_get_param_count", offsetof(Il2CppApi, method_get_param_count),
     offsetof(OptionalIl2CppApi, method_get_param_count)},
    {"il2cpp_method_get_param", offsetof(Il2CppApi, method_get_param), offsetof(OptionalIl2CppApi, method_get_param)},
    {"il2cpp_type_get_name", offsetof(Il2CppApi, type_get_name), offsetof(OptionalIl2CppApi, type_get_name)},
    {"il2cpp_string_new", offsetof(Il2CppApi, string_new), NO_SLOT},
    {"il2cpp_method_get_flags", offsetof(Il2CppApi, method_get_flags), offsetof(OptionalIl2CppApi, method_get_flags)},
    {"il2cpp_class_get_nested_types", offsetof(Il2CppApi, class_get_nested_types), NO_SLOT},
    {"il2cpp_array_new", offsetof(Il2CppApi, array_new), NO_SLOT},
    {"il2cpp_gc_wbarrier_set_field", offsetof(Il2CppApi, gc_wbarrier_set_field), NO_SLOT},
    {"il2cpp_class_get_fields", NO_SLOT, offsetof(OptionalIl2CppApi, class_get_fields), STARTUP_NEEDS},
    {"il2cpp_field_get_name", NO_SLOT, offsetof(OptionalIl2CppApi, field_get_name)},
    {"il2cpp_field_get_type", NO_SLOT, offsetof(OptionalIl2CppApi, field_get_type)},
    {"il2cpp_field_get_flags", NO_SLOT, offsetof(OptionalIl2CppApi, field_get_flags)},
    {"il2cpp_field_static_get_value", NO_SLOT, offsetof(OptionalIl2CppApi, field_static_get_value)},
    {"il2cpp_type_get_type", NO_SLOT, offsetof(OptionalIl2CppApi, type_get_type)},
    {"il2cpp_array_length", NO_SLOT, offsetof(OptionalIl2CppApi, array_length)},
    {"il2cpp_class_get_parent", NO_SLOT, offsetof(OptionalIl2CppApi, class_get_parent)},
    {"il2cpp_class_from_type", NO_SLOT, offsetof(OptionalIl2CppApi, class_from_type)},
    {"il2cpp_class_is_enum", NO_SLOT, offsetof(OptionalIl2CppApi, class_is_enum)},
    {"il2cpp_class_is_valuetype", NO_SLOT, offsetof(OptionalIl2CppApi, class_is_valuetype)},
    {"il2cpp_class_value_size", NO_SLOT, offsetof(OptionalIl2CppApi, class_value_size)},
    {"il2cpp_class_get_element_class", NO_SLOT, offsetof(OptionalIl2CppApi, class_get_element_class)},
    {"il2cpp_image_get_class_count", NO_SLOT, offsetof(OptionalIl2CppApi, image_get_class_count), STARTUP_NEEDS},
    {"il2cpp_image_get_class", NO_SLOT, offsetof(OptionalIl2CppApi, image_get_class), STARTUP_NEEDS},
    {"il2cpp_thread_current", NO_SLOT, offsetof(OptionalIl2CppApi, thread_current)},
    {"il2cpp_gchandle_new_weakref", NO_SLOT, offsetof(OptionalIl2CppApi, gchandle_new_weakref)},
    {"il2cpp_gchandle_get_target", NO_SLOT, offsetof(OptionalIl2CppApi, gchandle_get_target)},
    {"il2cpp_gchandle_free", NO_SLOT, offsetof(OptionalIl2CppApi, gchandle_free)},
    {"il2cpp_free", NO_SLOT, offsetof(OptionalIl2CppApi, free)},
};

namespace detail {

template <std::size_t RuntimeExport::*Offset>
consteval std::size_t slot_count() {
    std::size_t count = 0;
    for (const RuntimeExport& entry : RUNTIME_EXPORTS) count += entry.*Offset != NO_SLOT ? 1 : 0;
    return count;
}

template <std::size_t RuntimeExport::*Offset>
consteval std::array<ExportSlot, slot_count<Offset>()> slots_of_table() {
    std::array<ExportSlot, slot_count<Offset>()> slots{};
    std::size_t next = 0;
    for (const RuntimeExport& entry : RUNTIME_EXPORTS) {
        if (entry.*Offset != NO_SLOT) slots[next++] = {entry.name, entry.*Offset, entry.needed_by_startup()};
    }
    return slots;
}

}  // namespace detail

// Each table's slots in RUNTIME_EXPORTS order.
inline constexpr auto REQUIRED_EXPORTS = detail::slots_of_table<&RuntimeExport::required_offset>();
inline constexpr auto OPTIONAL_EXPORTS = detail::slots_of_table<&RuntimeExport::optional_offset>();
static_assert(REQUIRED_EXPORTS.size() == 29 && OPTIONAL_EXPORTS.size() == 35);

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

    // Resolves all 35 optional exports, storing each result, null or not; returns whether every one
    // that start-up needs is present (the eighteen also in the required table or marked
    // STARTUP_NEEDS).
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
