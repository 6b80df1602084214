// Addresses of the channels, for traces and comparisons.
#include "tools/sim_server/channels.h"

#include <arpa/inet.h>

namespace vt::simsrv {

std::string addr_text(const struct sockaddr_in &a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool same_addr(const struct sockaddr_in &a, const struct sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace vt::simsrv
