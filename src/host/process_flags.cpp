/*
 * Holds the one process-wide flag set, built on first use.
 */
#include "host/process_flags.h"

namespace corvantile::host {

ProcessFlags& process_flags() {
    static ProcessFlags flags;
    return flags;
}

}  // namespace corvantile::host
