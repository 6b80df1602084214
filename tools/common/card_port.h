// One line's card as the SIM server's loop sees it.  A quick card (the
// virtual SIM) is called directly and answers before the call returns.  A
// slow card (a reader through pcscd, 10 to 500 ms for some commands) is
// served by a thread of the port's own: the loop hands it the calls and
// goes on with the other lines; the answers come back to the loop's thread
// in the order of the calls.  While idle, that thread also looks at the
// card's presence every `poll_ms` (and at once after a failed call) and
// reports each change to the loop.
//
// Every callback runs on the loop's thread.  A callback may submit further
// calls; it must not destroy the port.
#ifndef VOK_TOOLS_CARD_PORT_H
#define VOK_TOOLS_CARD_PORT_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/card.h"
#include "tools/common/loop.h"

namespace vt {

class CardPort {
 public:
  using Done = std::function<void(const CardReply &)>;
  using PresenceHandler = std::function<void(Presence)>;

  // How often an idle slow card is asked whether it is still there.
  static constexpr int kPresencePollMs = 200;

  CardPort(Loop &loop, std::unique_ptr<Card> card, int poll_ms = kPresencePollMs);
  // Waits for the call in progress (a slow card), powers the card down and
  // ends the thread.  Answers not yet delivered are dropped.
  ~CardPort();
  CardPort(const CardPort &) = delete;
  CardPort &operator=(const CardPort &) = delete;

  // Presence changes of a slow card; the first report comes soon after
  // start().  Set before start().
  void on_presence(PresenceHandler handler) { on_presence_ = std::move(handler); }
  // Starts the thread of a slow card (nothing for a quick one).
  void start();

  // Card::reset() and Card::transmit(); `done` gets the reply.
  void reset(Done done);
  // A transmit still queued `max_age_ms` after this call (0: no limit) is
  // not given to the card; `done` gets a reply with `stale` set.
  void transmit(std::vector<uint8_t> apdu, Done done, int64_t max_age_ms = 0);
  void power_off();

  // Calls whose reply has not been delivered yet.
  size_t pending() const { return pending_; }
  // As last reported to the loop (a quick card: asked now).
  Presence presence() const;
  bool slow() const { return slow_; }
  bool takes_class(uint8_t cla) const { return card_->takes_class(cla); }
  // The card's name when the port was made.
  const std::string &name() const { return name_; }

 private:
  enum class Op { kReset, kTransmit, kPowerOff };
  struct Job {
    Op op;
    std::vector<uint8_t> apdu;
    Done done;
    int64_t deadline = 0;  // now_ms() after which it is not run; 0: none
  };
  void submit(Job job);
  CardReply run(Job &job);
  void worker();

  Loop &loop_;
  std::unique_ptr<Card> card_;
  const int poll_ms_;
  const bool slow_;
  const std::string name_;
  PresenceHandler on_presence_;
  Presence presence_ = Presence::kUnknown;  // the loop's view
  size_t pending_ = 0;                      // the loop's count
  // Replies posted to the loop check this before they touch the port.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vt

#endif
