/*
 * Implements a bounded broadcast channel with many senders and many receivers, all sharing one
 * Channel: a ring of slots guarded by one mutex. send stores each message once, as a shared
 * immutable string, at the ring position of its sequence number, and overwrites the oldest when
 * the ring is full. Each receiver keeps its own next sequence number, so a slow receiver is told
 * how many messages it lost instead of holding senders back. Blocking receivers wait on a
 * condition variable, while others arm a one-shot waker that send, and the last sender's
 * destruction, take out under the lock and run after releasing it. Once every sender is gone,
 * receivers drain what is buffered and then see Closed.
 */
#include "base/broadcast.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace vyr {
namespace broadcast_detail {

struct Slot {
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> message;
};

// The ring. Message number `seq` lives in slots[seq % capacity] until overwritten; `tail` is the
// number of the next message to be sent.
struct Channel {
  explicit Channel(std::size_t capacity) : slots(capacity) {}
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;
  // senders reaching zero closes the channel; receivers reaching zero makes send drop messages.
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_receiver_id = 0;
  // At most one entry per receiver id, since arm_waker replaces an existing one.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;  // armed, by receiver id

  // Takes every armed waker out, to be run after the lock is released.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> take_wakers() {
    // The swap leaves the list empty, so each armed waker fires at most once and must be armed
    // again.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> taken;
    taken.swap(wakers);
    return taken;
  }
};

// Called with the mutex released, so a waker may call back into the channel (try_recv, arm_waker)
// without blocking on it.
void run_wakers(std::vector<std::pair<std::uint64_t, std::function<void()>>>& wakers) {
  for (auto& [id, wake] : wakers) wake();
}

}  // namespace broadcast_detail

using broadcast_detail::Channel;

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity) {
  // A capacity of 0 is taken as 1.
  auto channel = std::make_shared<Channel>(capacity == 0 ? 1 : capacity);
  BroadcastSender sender(channel);
  std::lock_guard lock(channel->mutex);
  ++channel->receivers;
  // The first receiver starts at sequence 0, which is the tail of a new channel.
  return {std::move(sender), BroadcastReceiver(channel, 0, channel->next_receiver_id++)};
}

// ---- sender ----

BroadcastSender::BroadcastSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  // Every live sender is counted; the count reaches zero only when the last one is destroyed.
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.channel_) {}

BroadcastSender& BroadcastSender::operator=(const BroadcastSender& other) {
  // The temporary copy counts itself on the new channel; the move-assignment then releases this
  // object's old channel.
  if (this != &other) *this = BroadcastSender(other);
  return *this;
}

// The count moves with the pointer. The source is left null, so its destructor does nothing and
// its sends answer 0.
BroadcastSender::BroadcastSender(BroadcastSender&& other) noexcept : channel_(std::move(other.channel_)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
  if (this != &other) {
    // old takes over the current channel, and its destructor drops that channel's sender count
    // when this block ends.
    BroadcastSender old(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

BroadcastSender::~BroadcastSender() {
  if (!channel_) return;
  bool last;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
  {
    std::lock_guard lock(channel_->mutex);
    last = --channel_->senders == 0;
    // Only the last sender takes the wakers; earlier ones leave them armed for later sends.
    if (last) wakers = channel_->take_wakers();
  }
  if (last) {
    channel_->arrived.notify_all();  // waiting receivers now see Closed
    broadcast_detail::run_wakers(wakers);
  }
}

SendResult BroadcastSender::send(std::string message) const {
  if (!channel_) return SendResult{0};  // moved from
  auto stored = std::make_shared<const std::string>(std::move(message));
  std::size_t receivers;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
  std::shared_ptr<const std::string> overwritten;  // freed after the lock is released
  {
    std::lock_guard lock(channel_->mutex);
    receivers = channel_->receivers;
    // With no receivers the message is dropped and the ring is not touched.
    if (receivers == 0) return SendResult{0};
    // For example, with capacity 256 and tail 300 the message goes to slot 44, replacing message
    // 44.
    broadcast_detail::Slot& slot = channel_->slots[channel_->tail % channel_->slots.size()];
    slot.seq = channel_->tail;
    overwritten = std::move(slot.message);
    slot.message = std::move(stored);
    ++channel_->tail;
    wakers = channel_->take_wakers();
  }
  channel_->arrived.notify_all();
  broadcast_detail::run_wakers(wakers);
  // The count is taken when the message was stored, lagging receivers included.
  return SendResult{receivers};
}

BroadcastReceiver BroadcastSender::subscribe() const {
  if (!channel_) return BroadcastReceiver(nullptr, 0, 0);  // moved from: a receiver that is closed at once
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
  // Starts at tail, so a new subscriber sees only messages sent after this point.
  return BroadcastReceiver(channel_, channel_->tail, channel_->next_receiver_id++);
}

std::size_t BroadcastSender::receiver_count() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

// ---- receiver ----

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<Channel> channel, std::uint64_t next, std::uint64_t id)
    : channel_(std::move(channel)), next_(next), id_(id) {}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_), id_(other.id_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
    next_ = other.next_;
    id_ = other.id_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

void BroadcastReceiver::release() {
  if (!channel_) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(channel_->mutex);
    // Only this receiver's waker is removed; dropped is destroyed after the lock, so any captured
    // objects are freed without holding the mutex.
    --channel_->receivers;
    auto& wakers = channel_->wakers;
    for (auto it = wakers.begin(); it != wakers.end(); ++it) {
      if (it->first == id_) {
        dropped = std::move(it->second);
        wakers.erase(it);
        break;
      }
    }
  }
  // Resetting channel_ makes this object act as closed and keeps the destructor from counting it
  // down a second time after a move-assignment.
  channel_.reset();
}

bool BroadcastReceiver::arm_waker(std::function<void()> wake) {
  if (!channel_) return false;
  std::function<void()> replaced;  // destroyed after the lock is released
  std::lock_guard lock(channel_->mutex);
  // false means do not wait: a message is readable now or the channel is closed, so the caller
  // should read at once. Send checks and takes wakers under the same mutex, so no message can slip
  // in between this check and the arming.
  if (next_ < channel_->tail || channel_->senders == 0) return false;
  for (auto& [id, armed] : channel_->wakers) {
    if (id == id_) {
      // Re-arming replaces the earlier waker rather than adding a second one.
      replaced = std::exchange(armed, std::move(wake));
      return true;
    }
  }
  channel_->wakers.emplace_back(id_, std::move(wake));
  return true;
}

// Called with the channel's mutex held.
RecvResult BroadcastReceiver::take_locked() {
  Channel& c = *channel_;
  const std::uint64_t capacity = c.slots.size();
  if (next_ < c.tail) {
    // For example, with capacity 4 and tail 10 the oldest kept is 6. A receiver at 3 gets Lagged
    // with 3 lost and moves to 6, and its next read returns message 6.
    const std::uint64_t oldest = c.tail > capacity ? c.tail - capacity : 0;
    if (next_ < oldest) {
      RecvResult lag{RecvResult::Kind::Lagged, {}, oldest - next_};
      next_ = oldest;
      return lag;
    }
    const broadcast_detail::Slot& slot = c.slots[next_ % capacity];
    ++next_;
    // Every receiver gets the same shared string; nothing is copied per receiver.
    return RecvResult{RecvResult::Kind::Message, slot.message, 0};
  }
  // Buffered messages are always delivered before Closed is reported.
  if (c.senders == 0) return RecvResult{RecvResult::Kind::Closed, {}, 0};
  return RecvResult{RecvResult::Kind::Empty, {}, 0};
}

RecvResult BroadcastReceiver::try_recv() {
  // A receiver that was moved from, or subscribed from a moved-from sender, always reports Closed.
  if (!channel_) return RecvResult{RecvResult::Kind::Closed, nullptr, 0};
  std::lock_guard lock(channel_->mutex);
  return take_locked();
}

RecvResult BroadcastReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return RecvResult{RecvResult::Kind::Closed, nullptr, 0};
  std::unique_lock lock(channel_->mutex);
  // The predicate guards against spurious wakeups. On timeout take_locked answers Empty, unless
  // the channel closed in the meantime.
  channel_->arrived.wait_for(lock, timeout, [&] { return next_ < channel_->tail || channel_->senders == 0; });
  return take_locked();
}

RecvResult BroadcastReceiver::recv() {
  if (!channel_) return RecvResult{RecvResult::Kind::Closed, nullptr, 0};
  std::unique_lock lock(channel_->mutex);
  // Blocks without limit while any sender lives and nothing new arrives.
  channel_->arrived.wait(lock, [&] { return next_ < channel_->tail || channel_->senders == 0; });
  return take_locked();
}

}  // namespace vyr
