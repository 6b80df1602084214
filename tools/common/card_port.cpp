// A line's card served from the loop, directly or by a thread of its own.
#include "tools/common/card_port.h"

#include <chrono>

namespace vt {

// Gives callers one way to use a card that answers at once and one that blocks. For a quick card
// submit() runs the call and its callback before returning. For a slow one it queues a job,
// worker() runs it on the port's thread and posts the reply to the loop. jobs_ and stop_ are
// shared under mu_; pending_ and presence_ belong to the loop's thread and need no lock.
CardPort::CardPort(Loop &loop, std::unique_ptr<Card> card, int poll_ms)
    : loop_(loop), card_(std::move(card)), poll_ms_(poll_ms), slow_(card_->slow()),
      name_(card_->name()) {}

CardPort::~CardPort() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the lock, so that the worker cannot test its condition, miss the change and then
    // go to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CardPort::start() {
  if (slow_ && !thread_.joinable()) thread_ = std::thread(&CardPort::worker, this);
}

Presence CardPort::presence() const { return slow_ ? presence_ : card_->presence(); }

void CardPort::reset(Done done) { submit({Op::kReset, {}, std::move(done)}); }

void CardPort::transmit(std::vector<uint8_t> apdu, Done done, int64_t max_age_ms) {
  submit({Op::kTransmit, std::move(apdu), std::move(done),
          max_age_ms > 0 ? now_ms() + max_age_ms : 0});
}

void CardPort::power_off() { submit({Op::kPowerOff, {}, nullptr}); }

void CardPort::submit(Job job) {
  if (!slow_) {
    CardReply r = run(job);
    if (job.done) job.done(r);
    return;
  }
  pending_++;
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

CardReply CardPort::run(Job &job) {
  if (job.deadline && now_ms() > job.deadline) {
    CardReply r;
    r.stale = true;
    r.error = "waited too long for the card";
    return r;
  }
  switch (job.op) {
    case Op::kReset:
      return card_->reset();
    case Op::kTransmit:
      return card_->transmit(job.apdu);
    case Op::kPowerOff:
      card_->power_off();
      break;
  }
  CardReply r;
  r.ok = true;
  return r;
}

// The thread of a slow card: the only caller of the card from here on.
void CardPort::worker() {
  std::weak_ptr<bool> alive = alive_;
  Presence last = Presence::kUnknown;
  auto look = [&] {
    Presence p = card_->presence();
    if (p == last) return;
    last = p;
    loop_.post([this, alive, p] {
      if (!alive.lock()) return;
      presence_ = p;
      if (on_presence_) on_presence_(p);
    });
  };
  look();
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    if (!cv_.wait_for(g, std::chrono::milliseconds(poll_ms_),
                      [this] { return stop_ || !jobs_.empty(); })) {
      g.unlock();
      look();
      g.lock();
      continue;
    }
    if (stop_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    g.unlock();
    CardReply r = run(job);
    loop_.post([this, alive, done = std::move(job.done), r] {
      if (!alive.lock()) return;
      pending_--;
      if (done) done(r);
    });
    // A failed call is often the first sign of a card pulled out.
    if (!r.ok && !r.stale) look();
    g.lock();
  }
  g.unlock();
  card_->power_off();
}

}  // namespace vt
