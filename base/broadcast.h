// A broadcast channel of text messages: every receiver sees every message sent after it was made.
//
// One ring of `capacity` slots, each message stamped with a sequence number; each receiver keeps only
// its own cursor. A send never waits for a receiver: it overwrites the oldest slot. A receiver that
// falls more than `capacity` messages behind is told how many it lost, then resumes at the oldest
// message still kept. No per-receiver queue exists, so an unread receiver costs nothing but its cursor,
// and a message is stored once, shared by every receiver that takes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyr {

namespace broadcast_detail {
struct Channel;
}

class BroadcastReceiver;

inline constexpr std::size_t kEventsChannelCapacity = 256;

// The answer to a send: the number of live receivers that will see the message, or, when there is
// none, the error text "channel closed" (the message is then dropped).
struct SendResult {
  std::size_t receivers = 0;
  bool ok() const { return receivers > 0; }
  static constexpr std::string_view kClosedText = "channel closed";
};

// What a receive gives: a message, a lag count (messages lost; the next receive gives the oldest kept
// one), nothing yet (try_recv / recv_for only), or closed (every sender gone and everything read).
struct RecvResult {
  enum class Kind { Message, Lagged, Empty, Closed };
  Kind kind = Kind::Empty;
  std::shared_ptr<const std::string> message;  // for Message: the one stored copy, shared
  std::uint64_t lagged = 0;                    // for Lagged
  // The message's text; "" unless Message.
  std::string_view text() const { return message ? std::string_view(*message) : std::string_view(); }
};

// The sending side. Copyable; copies share the channel. Thread-safe: any number of threads may send
// and subscribe at once, with no lock of the caller's. A moved-from sender answers as a channel with
// no receivers.
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender&);
  BroadcastSender& operator=(const BroadcastSender&);
  BroadcastSender(BroadcastSender&&) noexcept;
  BroadcastSender& operator=(BroadcastSender&&) noexcept;
  ~BroadcastSender();

  // Stores the message in the ring (once, however many receivers take it) and wakes waiting
  // receivers: blocked ones, and the wakers armed with BroadcastReceiver::arm_waker, which run on
  // this thread after the channel's lock is released. Never waits for a receiver.
  SendResult send(std::string message) const;

  // A new receiver that sees only messages sent after this call (it starts at the current tail).
  BroadcastReceiver subscribe() const;

  // The number of live receivers now.
  std::size_t receiver_count() const;

 private:
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::Channel> channel);
  std::shared_ptr<broadcast_detail::Channel> channel_;
};

// The receiving side. Move-only; one thread at a time. Ending it stops it counting as a receiver.
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // The next message, a lag count, Empty when nothing new, or Closed. Never waits.
  RecvResult try_recv();
  // Like try_recv, but waits for a message until `timeout` has passed (then Empty).
  RecvResult recv_for(std::chrono::milliseconds timeout);
  // Waits as long as it takes; never answers Empty.
  RecvResult recv();

  // For an asynchronous reader: when try_recv would answer Empty now, keeps `wake` and answers true;
  // the next send (or the end of the last sender) then calls it once, on the sending thread, after
  // the channel's lock is released: it must be quick and must not call into this channel (post the
  // real work to the reader's executor). Otherwise answers false and keeps nothing: read at once.
  // Checking and arming happen under one lock, so no send slips in between. A receiver keeps at most
  // one waker: arming again replaces it; release() drops it.
  bool arm_waker(std::function<void()> wake);

  // Stops counting as a receiver now (what the destructor does). Later calls answer Closed.
  void release();

 private:
  friend class BroadcastSender;
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<broadcast_detail::Channel> channel, std::uint64_t next, std::uint64_t id);
  RecvResult take_locked();
  std::shared_ptr<broadcast_detail::Channel> channel_;
  std::uint64_t next_ = 0;  // sequence number of the next message to read
  std::uint64_t id_ = 0;    // names this receiver's waker in the channel
};

// A new channel with room for `capacity` messages (at least 1), its sender and its first receiver.
std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity = kEventsChannelCapacity);

}  // namespace vyr
