/*
 * Turns socket addresses into text, as a host alone or as host and port. IPv4 addresses mapped
 * into IPv6 are shown in plain IPv4 form, so a peer reads the same whichever socket type received
 * it.
 */
#include "core/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vantrel {

namespace {

// The port of an IPv4 or IPv6 address, and whether it is shown as IPv6.
int Port(const sockaddr_storage& addr, bool& bracketed) {
  bracketed = false;
  // Ports are stored in network byte order, hence ntohs.
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  bracketed = !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
  return ntohs(in6->sin6_port);
}

}  // namespace

std::string SockaddrHost(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
    return host;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    // A mapped address keeps its IPv4 part in the last four of 16 bytes, starting at index 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    return host;
  }
  return "unknown";
}

std::string SockaddrText(const sockaddr_storage& addr) {
  // Must come first: Port reads any family other than AF_INET as IPv6.
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return "unknown";
  bool bracketed = false;
  const int port = Port(addr, bracketed);
  const std::string host = SockaddrHost(addr);
  // Brackets keep the colons of an IPv6 host apart from the one before the port.
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace vantrel
