#pragma once
// Where a listener can be reached from this machine: the addresses of its interfaces, and whether a
// TCP connection to one of them is accepted. Native builds only.

#ifndef _WIN32

#include <cstdint>
#include <string>
#include <vector>

namespace corvantile::testkit {

// Every IPv4 and IPv6 address of the machine's interfaces except 127.0.0.1, then the rest of the
// loopback network (127.0.0.2, 127.1.2.3) and the IPv6 loopback address, as text.
std::vector<std::string> addresses_other_than_127_0_0_1();

// True when a TCP connection to the address and port is accepted within a second.
bool accepts_tcp(const std::string& address, std::uint16_t port);

}  // namespace corvantile::testkit

#endif
