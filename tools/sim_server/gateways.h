// The gateway table of --gateways FILE: which lines belong to which
// gateway, the key each gateway signs with, and the networks its datagrams
// may come from.  One line per gateway ("#" starts a comment line):
//
//   ID[-ID]  key=KEY | key-file=PATH  NETWORK/BITS [NETWORK/BITS ...]
//
// With a table, one gateway's key opens no other gateway's lines, and a
// line that no row names is not served.
#ifndef VOK_TOOLS_SIM_SERVER_GATEWAYS_H
#define VOK_TOOLS_SIM_SERVER_GATEWAYS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::simsrv {

struct Network {
  uint32_t addr = 0;  // host order, the host bits zero
  uint32_t mask = 0;
  bool holds(uint32_t host_order_addr) const { return (host_order_addr & mask) == addr; }
};

// "10.1.2.0/24", "10.1.2.3" (a /32); nothing when malformed.
std::optional<Network> parse_network(std::string_view text);

struct Gateway {
  int32_t first = 0, last = 0;  // its line ids
  std::string key;
  std::vector<Network> networks;
  size_t row = 0;  // line of the file, for traces
  bool allows(uint32_t host_order_addr) const;
};

class GatewayTable {
 public:
  // Reads the file; false with a reason naming the file and line.
  bool read(const std::string &path, std::string *error);
  // The gateway of line `id`, or null.
  const Gateway *find(int32_t id) const;
  bool empty() const { return rows_.empty(); }
  const std::vector<Gateway> &rows() const { return rows_; }

 private:
  std::vector<Gateway> rows_;  // sorted by first id, not overlapping
};

}  // namespace vt::simsrv

#endif
