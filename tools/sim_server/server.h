// vok-sim-server's loop: one UDP socket for every gateway channel, one card
// per channel, the commands of the control socket.  The methods are spread
// over server.cpp (datagrams), cards.cpp (the cards) and commands.cpp.
#ifndef VOK_TOOLS_SIM_SERVER_SERVER_H
#define VOK_TOOLS_SIM_SERVER_SERVER_H

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/common/card.h"
#include "tools/common/control.h"
#include "tools/common/loop.h"
#include "tools/common/t0.h"
#include "tools/common/wire.h"
#include "tools/sim_server/channels.h"
#include "tools/sim_server/options.h"

namespace vt::simsrv {

class Server {
 public:
  Server(Options opt) : opt_(std::move(opt)), control_(loop_, [this](const auto &w) {
                          return command(w);
                        }) {}
  int run();

 private:
  void on_datagram();
  void handle(Channel &ch, const Header &h, std::span<const uint8_t> d,
              const struct sockaddr_in &from);
  void handle_sim(Channel &ch, std::span<const uint8_t> payload, const struct sockaddr_in &from);
  void line_answer(int32_t id, unsigned generation, const std::vector<uint8_t> &req,
                   const CardReply &r, const struct sockaddr_in &to, int64_t asked_at);
  void t0_run(Channel &ch);
  void t0_trace(Channel &ch, const std::vector<T0Event> &evs, int64_t card_ms);
  void reset_card(Channel &ch, const struct sockaddr_in &to);
  void forget_command(Channel &ch);
  void card_failed(Channel &ch, const CardReply &r);
  void on_presence(int32_t id, Presence p);
  void card_ready(int32_t id, const CardReply &r, Presence was);
  void tell(Channel &ch, uint16_t type, const char *why);
  bool open_cards();
  // True when `d` was the echo of a network check.
  bool handle_echo(std::span<const uint8_t> d, const struct sockaddr_in &from);
  enum class Refusal { kDigest, kMagic, kShort, kOutside, kUnknownLine, kNoLogin };
  static constexpr int kRefusals = 6;
  void refuse(const struct sockaddr_in &from, Refusal why, std::span<const uint8_t> d);
  void tell_refused();
  void refuse_for(Channel &ch, bool foreign, const Header &h, const struct sockaddr_in &from);
  void tell_refusals(int32_t id);
  bool may_move(const Channel &ch, const struct sockaddr_in &from, int64_t now) const;
  const std::string &key_of(int32_t id) const;
  // A RUN GSM ALGORITHM over the card's rate: answered 93 00 (true), or
  // let through (false).
  bool auth_refused(Channel &ch, const std::vector<uint8_t> &apdu);
  // A command not given to the card: the queue is full, or it waited
  // longer than the gateway does.
  void card_dropped(Channel &ch, const std::vector<uint8_t> &req, const char *why);
  void answer(Channel &ch, std::vector<uint8_t> d, const struct sockaddr_in &to, bool is_sim);
  void transmit(int32_t id, const std::vector<uint8_t> &d, const struct sockaddr_in &to,
                const char *note);
  void send_sim(Channel &ch, const std::vector<uint8_t> &payload, const struct sockaddr_in &to);
  Channel &channel(int32_t id);
  std::string command(const std::vector<std::string> &w);
  std::string cmd_send(const std::vector<std::string> &w);
  void summary();

  Options opt_;
  Loop loop_;
  Control control_;
  int sock_ = -1;
  std::map<int32_t, std::unique_ptr<Channel>> channels_;
  Counters n_;
  // Refused datagrams not of a channel, per source IPv4 address (network
  // order; 0: the sources beyond kRefusedSources), since the last summary.
  static constexpr size_t kRefusedSources = 256;
  static constexpr int kRefusalSumMs = 10000;  // a channel's summary of refusals
  struct RefusedCount {
    unsigned count[kRefusals] = {};
  };
  std::map<uint32_t, RefusedCount> refused_;
  bool refused_timer_ = false;
  int drop_ = 0, dup_ = 0, delay_count_ = -1;
  int64_t delay_ms_ = 0;
};

}  // namespace vt::simsrv

#endif
