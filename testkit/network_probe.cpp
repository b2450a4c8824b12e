/*
 * Collects the text form of this machine's addresses through getifaddrs, and tests one text
 * address by opening a non-blocking TCP connection to it with a bounded wait. The two functions
 * share no state; they fit together because inet_ntop writes the notation that inet_pton reads
 * back. Failures are folded into the result: a shorter list, or false.
 */
#include "testkit/network_probe.h"

#ifndef _WIN32

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvantile::testkit {

std::vector<std::string> addresses_other_than_127_0_0_1() {
    std::vector<std::string> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            // An interface can be listed without an address, and reading sa_family through the
            // null pointer would crash.
            if (entry->ifa_addr == nullptr) continue;
            const int family = entry->ifa_addr->sa_family;
            char text[INET6_ADDRSTRLEN] = {};
            if (family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            } else if (family == AF_INET6) {
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
            } else {
                continue;
            }
            if (std::string(text) != "127.0.0.1") addresses.emplace_back(text);
        }
        ::freeifaddrs(interfaces);
    }
    // Added even when getifaddrs fails, so the list holds at least these three; the search keeps
    // ::1 from appearing twice when the loopback interface already reported it.
    for (const char* extra : {"127.0.0.2", "127.1.2.3", "::1"}) {
        if (std::find(addresses.begin(), addresses.end(), extra) == addresses.end()) addresses.emplace_back(extra);
    }
    return addresses;
}

bool accepts_tcp(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    } else {
        return false;
    }
    // A link-local address needs its interface; without one the connect fails, as it should here.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A non-blocking connect usually returns -1 with EINPROGRESS while the handshake runs; another
    // errno is a final failure and skips the wait.
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 1000) == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            // A refused connection also wakes poll, so SO_ERROR decides: 0 means connected,
            // ECONNREFUSED means nothing was listening.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

}  // namespace corvantile::testkit

#endif
