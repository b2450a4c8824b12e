/*
 * Keeps the last error behind a mutex, so threads exchange whole strings.
 */
#include "host/status_record.h"

namespace corvantile::host {

void StatusRecord::set_last_error(std::string_view text) {
    std::string copy(text);  // allocate outside the lock
    std::lock_guard lock(mutex_);
    // The old text leaves in copy, which is destroyed after the lock is released.
    last_error_.swap(copy);
}

void StatusRecord::clear_last_error_if(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (last_error_ == text) last_error_.clear();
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
