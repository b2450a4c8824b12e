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

// Where an export's address goes in its table (every entry is one pointer-sized function address),
// and whether start-up needs it.
struct ExportSlot {
    const char* name = nullptr;
    std::size_t offset = 0;
    bool needed_by_startup = false;
};

enum class ExportTable : std::uint8_t { required, optional };

// Every export the plug-in asks for, once, with the table it lives in. Start-up needs every export
// of the required table and the few optional ones marked STARTUP_NEEDS; the optional table's other
// entries may be missing, and their users test them before each call.
struct RuntimeExport {
    const char* name;
    ExportTable table;
    std::size_t offset;
    bool startup_needs_optional = false;

    constexpr bool needed_by_startup() const { return table == ExportTable::required || startup_needs_optional; }
};

inline constexpr ExportTable REQUIRED_TABLE = ExportTable::required;
inline constexpr ExportTable OPTIONAL_TABLE = ExportTable::optional;
inline constexpr bool STARTUP_NEEDS = true;

inline constexpr RuntimeExport RUNTIME_EXPORTS[] = {
    {"il2cpp_domain_get", REQUIRED_TABLE, offsetof(Il2CppApi, domain_get)},
    {"il2cpp_thread_attach", REQUIRED_TABLE, offsetof(Il2CppApi, thread_attach)},
    {"il2cpp_thread_detach", REQUIRED_TABLE, offsetof(Il2CppApi, thread_detach)},
    {"il2cpp_domain_get_assemblies", REQUIRED_TABLE, offsetof(Il2CppApi, domain_get_assemblies)},
    {"il2cpp_assembly_get_image", REQUIRED_TABLE, offsetof(Il2CppApi, assembly_get_image)},
    {"il2cpp_image_get_name", REQUIRED_TABLE, offsetof(Il2CppApi, image_get_name)},
    {"il2cpp_class_from_name", REQUIRED_TABLE, offsetof(Il2CppApi, class_from_name)},
    {"il2cpp_class_get_method_from_name", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_method_from_name)},
    {"il2cpp_class_get_field_from_name", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_field_from_name)},
    {"il2cpp_field_get_offset", REQUIRED_TABLE, offsetof(Il2CppApi, field_get_offset)},
    {"il2cpp_runtime_invoke", REQUIRED_TABLE, offsetof(Il2CppApi, runtime_invoke)},
    {"il2cpp_object_new", REQUIRED_TABLE, offsetof(Il2CppApi, object_new)},
    {"il2cpp_object_get_class", REQUIRED_TABLE, offsetof(Il2CppApi, object_get_class)},
    {"il2cpp_string_chars", REQUIRED_TABLE, offsetof(Il2CppApi, string_chars)},
    {"il2cpp_string_length", REQUIRED_TABLE, offsetof(Il2CppApi, string_length)},
    {"il2cpp_class_get_name", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_name)},
    {"il2cpp_class_get_static_field_data", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_static_field_data)},
    {"il2cpp_class_get_type", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_type)},
    {"il2cpp_type_get_object", REQUIRED_TABLE, offsetof(Il2CppApi, type_get_object)},
    {"il2cpp_class_get_methods", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_methods)},
    {"il2cpp_method_get_name", REQUIRED_TABLE, offsetof(Il2CppApi, method_get_name)},
    {"il2cpp_method_get_param_count", REQUIRED_TABLE, offsetof(Il2CppApi, method_get_param_count)},
    {"il2cpp_method_get_param", REQUIRED_TABLE, offsetof(Il2CppApi, method_get_param)},
    {"il2cpp_type_get_name", REQUIRED_TABLE, offsetof(Il2CppApi, type_get_name)},
    {"il2cpp_string_new", REQUIRED_TABLE, offsetof(Il2CppApi, string_new)},
    {"il2cpp_method_get_flags", REQUIRED_TABLE, offsetof(Il2CppApi, method_get_flags)},
    {"il2cpp_class_get_nested_types", REQUIRED_TABLE, offsetof(Il2CppApi, class_get_nested_types)},
    {"il2cpp_array_new", REQUIRED_TABLE, offsetof(Il2CppApi, array_new)},
    {"il2cpp_gc_wbarrier_set_field", REQUIRED_TABLE, offsetof(Il2CppApi, gc_wbarrier_set_field)},
    {"il2cpp_class_get_fields", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_get_fields), STARTUP_NEEDS},
    {"il2cpp_field_get_name", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, field_get_name)},
    {"il2cpp_field_get_type", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, field_get_type)},
    {"il2cpp_field_get_flags", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, field_get_flags)},
    {"il2cpp_field_static_get_value", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, field_static_get_value)},
    {"il2cpp_type_get_type", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, type_get_type)},
    {"il2cpp_array_length", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, array_length)},
    {"il2cpp_class_get_parent", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_get_parent)},
    {"il2cpp_class_from_type", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_from_type)},
    {"il2cpp_class_is_enum", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_is_enum)},
    {"il2cpp_class_is_valuetype", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_is_valuetype)},
    {"il2cpp_class_value_size", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_value_size)},
    {"il2cpp_class_get_element_class", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, class_get_element_class)},
    {"il2cpp_image_get_class_count", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, image_get_class_count), STARTUP_NEEDS},
    {"il2cpp_image_get_class", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, image_get_class), STARTUP_NEEDS},
    {"il2cpp_thread_current", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, thread_current)},
    {"il2cpp_gchandle_new_weakref", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, gchandle_new_weakref)},
    {"il2cpp_gchandle_get_target", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, gchandle_get_target)},
    {"il2cpp_gchandle_free", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, gchandle_free)},
    {"il2cpp_free", OPTIONAL_TABLE, offsetof(OptionalIl2CppApi, free)},
};

namespace detail {

consteval std::size_t slot_count(ExportTable table) {
    std::size_t count = 0;
    for (const RuntimeExport& entry : RUNTIME_EXPORTS) count += entry.table == table ? 1 : 0;
    return count;
}

template <ExportTable Table>
consteval std::array<ExportSlot, slot_count(Table)> slots_of_table() {
    std::array<ExportSlot, slot_count(Table)> slots{};
    std::size_t next = 0;
    for (const RuntimeExport& entry : RUNTIME_EXPORTS) {
        if (entry.table == Table) slots[next++] = {entry.name, entry.offset, entry.needed_by_startup()};
    }
    return slots;
}

}  // namespace detail

// Each table's slots in RUNTIME_EXPORTS order.
inline constexpr auto REQUIRED_EXPORTS = detail::slots_of_table<REQUIRED_TABLE>();
inline constexpr auto OPTIONAL_EXPORTS = detail::slots_of_table<OPTIONAL_TABLE>();
static_assert(REQUIRED_EXPORTS.size() == 29 && OPTIONAL_EXPORTS.size() == 20);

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

    // Resolves all 20 optional exports, storing each result, null or not; returns whether the three
    // that start-up needs (marked STARTUP_NEEDS) are present.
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
inline ApiTables api_tables() { return {api(), optional_api()}; }

}  // namespace corvantile::il2cpp
