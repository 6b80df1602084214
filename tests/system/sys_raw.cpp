#include "tests/system/sys_raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sys {

RawUdp::~RawUdp() {
  if (fd_ >= 0) close(fd_);
}

bool RawUdp::open() {
  // IPPROTO_RAW implies IP_HDRINCL: the packet is sent as written.
  fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  return fd_ >= 0;
}

bool RawUdp::send(const Bytes &payload, const std::string &src, uint16_t sport,
                  const std::string &dst, uint16_t dport) {
  struct in_addr s, d;
  if (fd_ < 0 || inet_pton(AF_INET, src.c_str(), &s) != 1 || inet_pton(AF_INET, dst.c_str(), &d) != 1)
    return false;
  const size_t udp_len = 8 + payload.size();
  Bytes p(20 + udp_len, 0);
  // IPv4 header, fields big-endian as on the wire.
  p[0] = 0x45;  // version 4, 5 words
  p[2] = (uint8_t)(p.size() >> 8);
  p[3] = (uint8_t)p.size();
  p[6] = 0x40;  // do not fragment
  p[8] = 64;    // TTL
  p[9] = IPPROTO_UDP;
  memcpy(&p[12], &s, 4);
  memcpy(&p[16], &d, 4);
  // UDP header.
  p[20] = (uint8_t)(sport >> 8);
  p[21] = (uint8_t)sport;
  p[22] = (uint8_t)(dport >> 8);
  p[23] = (uint8_t)dport;
  p[24] = (uint8_t)(udp_len >> 8);
  p[25] = (uint8_t)udp_len;
  if (!payload.empty()) memcpy(&p[28], payload.data(), payload.size());
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr = d;
  return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) ==
         (ssize_t)p.size();
}

}  // namespace sys
