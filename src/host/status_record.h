#pragma once
// The last error shown in the host menu. A later error replaces an earlier one; only a failure that
// mends itself (the bridge's port, once bound) takes its own text back.

#include <mutex>
#include <string>
#include <string_view>

namespace corvantile::host {

class StatusRecord {
public:
    void set_last_error(std::string_view text);
    // Clears the last error if it is still exactly this text.
    void clear_last_error_if(std::string_view text);
    std::string last_error() const;

private:
    mutable std::mutex mutex_;
    std::string last_error_;
};

StatusRecord& status_record();
inline void set_last_error(std::string_view text) { status_record().set_last_error(text); }

}  // namespace corvantile::host
