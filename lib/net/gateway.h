// Gateway address detection: the address and port under which this host is
// seen from outside, asked from an echo server over UDP (cached for 60 s),
// with a probe towards a destination as the fall-back.
//
// Settings come from the process environment:
//   ECHOSVR_ADDR  echo server "a.b.c.d[:port]" (empty: unset)
//   GKADDR        the same, second choice (empty: unset)
//   GATE_METRIC   probe hop limit minus 1 (unset: hop limit 1)
//   GATE_TIMEOUT  time-out handed to the probe (unset: 3000)
// With neither server variable set the built-in VOK_ECHO_SERVER_DEFAULT is
// asked; a text without ":" gets the port VOK_ECHO_SERVER_PORT.
#ifndef VOK_NET_GATEWAY_H
#define VOK_NET_GATEWAY_H

#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

// Built-in echo server (a build setting: -DVOK_ECHO_SERVER_DEFAULT=...).
#ifndef VOK_ECHO_SERVER_DEFAULT
#define VOK_ECHO_SERVER_DEFAULT "127.0.0.1"
#endif
// Port suffix for an echo server text without one.
#define VOK_ECHO_SERVER_PORT ":54210"

// Failure code of the probe hook when no probe is available.
enum { GATE_NO_PROBE = -1 };

// The gateway address: the echo server's answer when there is one, else the
// probe's (trace_gateway_addr towards dest).  A pointer to static data that
// later calls overwrite, or null.
struct sockaddr *detect_gateway_addr(const struct sockaddr *dest, int len);
// The echo server's answer (family AF_INET, address and port as sent),
// from the cache when it is at most 60 s old.  dest is not read; len must
// be at least 16.  Up to 8 requests, 250 ms apart at most; blocks at most
// about 2 s.  A pointer to the static cache, or null.
struct sockaddr *echo_gateway_addr(const struct sockaddr *dest, int len);
// Runs the probe towards the IPv4 destination dest with the hop limit and
// time-out from the environment.  The gateway (port 0) in a static record,
// or null (logged "failed: %d" with the probe's code).
struct sockaddr *trace_gateway_addr(const struct sockaddr *dest);
// Probe hook: would find the gateway towards dest (an address field in
// network order) within hops and timeout and store its address field in
// *gateway, returning 0.  This system has no probe: it leaves *gateway
// alone and returns GATE_NO_PROBE.
int get_gate_addr(uint32_t dest, int hops, long timeout, uint32_t *gateway);

// Replaceable parts, for programs that bring a real probe and for tests.
typedef int (*gate_probe_fn)(uint32_t dest, int hops, long timeout, uint32_t *gateway);
typedef time_t (*gate_clock_fn)(void);
// The probe trace_gateway_addr calls (null: get_gate_addr).
void gateway_set_probe(gate_probe_fn probe);
// The clock of the cache in seconds since the epoch (null: time()).
void gateway_set_clock(gate_clock_fn clock);

#endif
