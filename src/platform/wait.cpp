#include "platform/platform.h"

namespace corvantile::platform {

Result<Readiness> wait_for_readable(const Socket* socket, const WakeSignal& wake, std::chrono::milliseconds timeout) {
    PolledSocket polled[2] = {{&wake.socket()}, {socket}};
    if (Status waited = poll_sockets(std::span(polled, socket ? 2 : 1), timeout); !waited) return fail(waited.error());
    Readiness readiness;
    readiness.readable = socket && polled[1].readable;
    if (polled[0].readable) {
        wake.consume();
        readiness.woken = true;
    }
    return readiness;
}

}  // namespace corvantile::platform
