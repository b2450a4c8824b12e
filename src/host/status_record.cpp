#include "host/status_record.h"

namespace corvantile::host {

void StatusRecord::set_last_error(std::string_view text) {
    std::string copy(text);  // allocate outside the lock
    std::lock_guard lock(mutex_);
    last_error_.swap(copy);
}

std::string StatusRecord::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

StatusRecord& status_record() {
    static StatusRecord record;
    return record;
}

}  // namespace corvantile::host
