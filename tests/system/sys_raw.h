// UDP datagrams with a source address and port of the sender's choosing,
// as an off-path attacker forges them: a raw IPv4 socket that writes the
// IP and UDP headers itself.  Needs CAP_NET_RAW in the network namespace
// (root, or the owner of the test's user namespace).
#ifndef VOK_TESTS_SYSTEM_SYS_RAW_H
#define VOK_TESTS_SYSTEM_SYS_RAW_H

#include <cstdint>
#include <string>

#include "tests/system/sys_wire.h"

namespace sys {

class RawUdp {
 public:
  ~RawUdp();
  // False with errno when no raw socket can be had.
  bool open();
  // One datagram from src:sport to dst:dport (dotted IPv4 addresses).  The
  // UDP checksum is left 0 (none, which IPv4 allows); the kernel fills in
  // the IP header's length, id and checksum.
  bool send(const Bytes &payload, const std::string &src, uint16_t sport, const std::string &dst,
            uint16_t dport);

 private:
  int fd_ = -1;
};

}  // namespace sys

#endif
