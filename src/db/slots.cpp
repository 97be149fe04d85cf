#include "db/slots.h"

#include <netdb.h>
#include <sys/socket.h>

namespace talent::db {

// The driver would resolve a host name inside every connect, blocking the I/O
// thread that opens it: a name is resolved once, here, at start.
std::string NumericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return host;
  }
  hints.ai_flags = 0;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[NI_MAXHOST] = {};
  const bool ok = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  return ok ? std::string(text) : host;
}

MysqlConfig Resolved(MysqlConfig config) {
  config.host = NumericHost(config.host);
  for (Endpoint& node : config.hosts) node.host = NumericHost(node.host);
  return config;
}

}  // namespace talent::db
