/*
 * Holds the one process-wide start-up state, created on first use.
 */
#include "plugin/init_state.h"

namespace corvantile::plugin {

InitState& init_state() {
    static InitState state;
    return state;
}

}  // namespace corvantile::plugin
