#include "plugin/exported_entry_points.h"

#include "host/status_record.h"
#include "plugin/host_entry.h"
#include "plugin/init_state.h"
#include "plugin/startup.h"

namespace {

corvantile::plugin::EntryContext process_entry_context() {
    return {corvantile::plugin::init_state(), corvantile::host::status_record(), &corvantile::plugin::run_startup};
}

}  // namespace

CORVANTILE_EXPORT std::int32_t hachimi_init(const void* const* vtable, std::int32_t version) {
    try {
        corvantile::plugin::EntryContext context = process_entry_context();
        return corvantile::plugin::enter_v2(context, vtable, version);
    } catch (...) {
        return 0;
    }
}

CORVANTILE_EXPORT std::int32_t hachimi_init_v3(corvantile::host::HostLookup lookup, std::int32_t version) {
    try {
        corvantile::plugin::EntryContext context = process_entry_context();
        return corvantile::plugin::enter_v3(context, lookup, version);
    } catch (...) {
        return 0;
    }
}
