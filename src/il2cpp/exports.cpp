#include "il2cpp/exports.h"

#include <cstring>

#include "host/host_api.h"

namespace corvantile::il2cpp {
namespace {

template <std::size_t N>
constexpr bool covers_every_entry(const std::array<ExportSlot, N>& slots, std::size_t table_size) {
    if (N * sizeof(void*) != table_size) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (slots[i].offset % sizeof(void*) != 0 || slots[i].offset >= table_size) return false;
        for (std::size_t j = i + 1; j < N; ++j) {
            if (slots[i].offset == slots[j].offset) return false;
        }
    }
    return true;
}
static_assert(covers_every_entry(REQUIRED_EXPORTS, sizeof(Il2CppApi)));
static_assert(covers_every_entry(OPTIONAL_EXPORTS, sizeof(OptionalIl2CppApi)));

void store_address(void* table, std::size_t offset, void* address) {
    std::memcpy(static_cast<unsigned char*>(table) + offset, &address, sizeof address);
}

}  // namespace

void* resolve_export(const char* name) { return host::host_api().il2cpp_resolve_symbol(name); }

bool ExportTables::init() {
    std::lock_guard lock(init_mutex_);
    if (is_initialized()) return true;
    Il2CppApi resolved{};
    for (const ExportSlot& slot : REQUIRED_EXPORTS) {
        void* address = resolve_export(slot.name);
        if (address == nullptr) return false;
        store_address(&resolved, slot.offset, address);
    }
    api_ = resolved;
    published_.store(true, std::memory_order_release);
    return true;
}

const Il2CppApi& ExportTables::api() const {
    if (!is_initialized()) host::stop_with_message(INIT_NOT_DONE_MESSAGE);
    return api_;
}

bool ExportTables::load_optional_exports() {
    bool startup_needs_present = true;
    for (const ExportSlot& slot : OPTIONAL_EXPORTS) {
        void* address = resolve_export(slot.name);
        store_address(&optional_, slot.offset, address);
        if (slot.needed_by_startup && address == nullptr) startup_needs_present = false;
    }
    return startup_needs_present;
}

ExportTables& export_tables() {
    static ExportTables tables;
    return tables;
}

}  // namespace corvantile::il2cpp
