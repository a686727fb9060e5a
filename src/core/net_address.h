// Socket addresses as text, for logs and per-client bookkeeping: the TCP and
// TLS listeners name their clients with them, the metrics port the clients
// it turns away. Pure functions, any thread.
#pragma once

#include <sys/socket.h>

#include <string>

namespace vantrel {

// The address without the port: "192.0.2.7" (also for an IPv4-mapped IPv6
// address), "2001:db8::1"; "unknown" for other families.
std::string SockaddrHost(const sockaddr_storage& addr);

// "host:port" for IPv4 (IPv4-mapped IPv6 addresses are shown as IPv4),
// "[host]:port" for IPv6.
std::string SockaddrText(const sockaddr_storage& addr);

}  // namespace vantrel
