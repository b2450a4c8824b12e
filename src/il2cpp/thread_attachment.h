#pragma once
// Start-up runs on the host's own thread, which the runtime need not know. Several start-up lookups
// allocate on the managed heap (a System.Type object, a class's static block when it initialises),
// and the collector neither scans a thread it does not know nor lets one trigger a collection.

#include "il2cpp/api.h"

namespace corvantile::il2cpp {

// Attaches the calling thread for as long as it lives, when il2cpp_thread_current says the runtime
// does not know it; a thread the runtime knows already is left as it is. Without
// il2cpp_thread_current, or without a domain to attach to, nothing is attached. Needs the required
// table.
class ThreadAttachment {
public:
    ThreadAttachment();
    ~ThreadAttachment();
    ThreadAttachment(const ThreadAttachment&) = delete;
    ThreadAttachment& operator=(const ThreadAttachment&) = delete;

    bool attached() const { return thread_ != nullptr; }

private:
    Thread* thread_ = nullptr;
};

}  // namespace corvantile::il2cpp
