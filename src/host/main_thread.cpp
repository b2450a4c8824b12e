#include "host/main_thread.h"

namespace corvantile::host {

MainThread& main_thread() {
    static MainThread thread;
    return thread;
}

}  // namespace corvantile::host
