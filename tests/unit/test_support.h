// Helpers shared by the unit tests: the timers' clock moved by hand, what
// the timer store holds (asked through its query functions, never walked),
// and the server datagrams of the channel tests.
#ifndef VOK_TESTS_TEST_SUPPORT_H
#define VOK_TESTS_TEST_SUPPORT_H

#include <stdint.h>
#include <sys/time.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/app/timer.h"
#include "app/proto.h"

namespace test_support {

// The timers' clock, moved by hand.  Each reading first moves it by step_us:
// 0 stands it still between moves; 1 makes it behave like a real clock that
// never reads the same twice (a period-0 timer re-armed inside a pass is
// then due only in the next pass).
struct TestClock {
  static struct timeval &now() {
    static struct timeval tv;
    return tv;
  }
  static long &step_us() {
    static long step;
    return step;
  }
  static void read(struct timeval *out) {
    // Without a step the reading is left as set, out-of-range parts included.
    if (step_us()) advance_us(step_us());
    *out = now();
  }
  static void install(struct timeval start, long step = 0) {
    now() = start;
    step_us() = step;
    timer_set_clock(read);
  }
  // Starts at the real clock's reading, so timers armed before keep their places.
  static void install_at_real_time() {
    struct timeval start;
    timer_now(&start);
    install(start);
  }
  static void uninstall() { timer_set_clock(nullptr); }
  static void advance_us(long us) {
    struct timeval &tv = now();
    long usec = tv.tv_usec + us % 1000000;
    tv.tv_sec += us / 1000000 + usec / 1000000;
    tv.tv_usec = usec % 1000000;
  }
  static void advance_ms(int ms) { advance_us((long)ms * 1000); }
};

inline struct timeval tv(long sec, long usec) {
  struct timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

// The armed timers in firing order.
inline std::vector<struct app_timer *> armed_timers() {
  std::vector<struct app_timer *> out(timer_armed_count());
  int n = timers_armed(out.data(), (int)out.size());
  out.resize(n < 0 ? 0 : std::min((size_t)n, out.size()));
  return out;
}

// The sorted names of the armed timers whose object is one of objects.
inline std::vector<std::string> armed_names_of(std::initializer_list<const void *> objects) {
  std::vector<std::string> names;
  for (struct app_timer *t : armed_timers())
    if (std::find(objects.begin(), objects.end(), t->object) != objects.end())
      names.push_back(t->name);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- server datagrams ----

using Bytes = std::vector<unsigned char>;

inline int type_of(const Bytes &d) { return d.size() >= 10 ? d[8] | (d[9] << 8) : -1; }
inline int32_t seq_of(const Bytes &d) { return (int32_t)get_le32(d.data() + 12); }
inline Bytes payload_of(const Bytes &d) {
  return d.size() > PROTO_HEADER_SIZE ? Bytes(d.begin() + PROTO_HEADER_SIZE, d.end()) : Bytes();
}

// A datagram from the server as it would send it.
inline Bytes server_msg(int type, int32_t seq = 0, const Bytes &payload = {}) {
  unsigned char buf[PROTO_MAX_DATAGRAM];
  int n = proto_build(buf, 0, type, seq, "server", payload.data(), (int)payload.size());
  return Bytes(buf, buf + n);
}

}  // namespace test_support

#endif
