#pragma once
// The last error shown in the host menu. Never cleared: a later error replaces an earlier one.

#include <mutex>
#include <string>
#include <string_view>

namespace corvantile::host {

class StatusRecord {
public:
    void set_last_error(std::string_view text);
    std::string last_error() const;

private:
    mutable std::mutex mutex_;
    std::string last_error_;
};

StatusRecord& status_record();
inline void set_last_error(std::string_view text) { status_record().set_last_error(text); }

}  // namespace corvantile::host
