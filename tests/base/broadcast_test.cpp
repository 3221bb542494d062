/*
 * Tests a many-receiver broadcast channel over a ring of fixed capacity. make_broadcast returns a
 * sender and a first receiver, and each subscribe() adds a receiver that starts at the current
 * tail, so it reads only messages sent after it joined. A receiver that falls more than the
 * capacity behind gets one Lagged result counting what was overwritten, then resumes at the oldest
 * kept message. A send fails only while no receiver exists, and a receiver sees Closed once every
 * sender is gone and all is read. A waker armed on a receiver runs once, on the next send or when
 * the last sender ends.
 */
#include "base/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vyr {
namespace {

using Kind = RecvResult::Kind;

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  // Capacity 4; the first receiver comes with the sender, so the very first send already counts
  // one receiver.
  auto [tx, first] = make_broadcast(4);
  ASSERT_EQ(tx.send("before").receivers, 1u);
  BroadcastReceiver late = tx.subscribe();  // starts at the tail, not at the oldest kept message
  EXPECT_EQ(tx.send("after").receivers, 2u);

  EXPECT_EQ(first.try_recv().text(), "before");
  EXPECT_EQ(first.try_recv().text(), "after");
  EXPECT_EQ(first.try_recv().kind, Kind::Empty);
  RecvResult got = late.try_recv();
  EXPECT_EQ(got.kind, Kind::Message);
  EXPECT_EQ(got.text(), "after");
  EXPECT_EQ(late.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, ASlowReceiverIsToldWhatItLostThenResumesAtTheOldestKept) {
  auto [tx, rx] = make_broadcast(256);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.send(std::to_string(i)).ok());
  RecvResult lag = rx.try_recv();
  EXPECT_EQ(lag.kind, Kind::Lagged);
  // 300 sends into 256 slots overwrite messages 0 to 43, so the first read reports 44 lost and the
  // following reads return 44 through 299 in order.
  EXPECT_EQ(lag.lagged, 44u);
  for (int i = 44; i < 300; ++i) {
    RecvResult got = rx.try_recv();
    ASSERT_EQ(got.kind, Kind::Message);
    ASSERT_EQ(got.text(), std::to_string(i));
  }
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, SendAnswersChannelClosedOnlyWithoutReceivers) {
  auto [tx, rx] = make_broadcast();
  BroadcastReceiver extra = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  // release() gives up the first receiver's place, so only extra is still counted.
  rx.release();
  EXPECT_EQ(tx.send("a").receivers, 1u);
  { BroadcastReceiver gone = std::move(extra); }
  SendResult none = tx.send("b");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(SendResult::kClosedText, "channel closed");
  // A new receiver makes sends succeed again, and sees nothing of what was dropped.
  BroadcastReceiver again = tx.subscribe();
  EXPECT_EQ(tx.send("c").receivers, 1u);
  EXPECT_EQ(again.try_recv().text(), "c");
}

TEST(Broadcast, ReceiverSeesClosedOnceEverySenderIsGoneAndAllIsRead) {
  auto pair = make_broadcast();
  BroadcastReceiver rx = std::move(pair.second);
  {
    BroadcastSender tx = std::move(pair.first);
    // The copy is a second sender; Closed can appear only after both have left this scope.
    BroadcastSender copy = tx;
    tx.send("last");
  }
  EXPECT_EQ(rx.try_recv().text(), "last");
  EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
  EXPECT_EQ(rx.recv().kind, Kind::Closed);  // does not wait
}

TEST(Broadcast, ABlockedReceiverWakesForASendFromAnotherThread) {
  auto [tx, rx] = make_broadcast();
  // The lambda captures a copy of tx, so the thread owns a sender of its own.
  std::thread sender([tx = tx] { tx.send("hello"); });
  RecvResult got = rx.recv();
  sender.join();
  EXPECT_EQ(got.kind, Kind::Message);
  EXPECT_EQ(got.text(), "hello");
  // With a sender still alive, recv_for gives Empty once the timeout passes, where the earlier
  // test got Closed.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).kind, Kind::Empty);
}

// 8 threads times 32 sends is 256, exactly the capacity, so interleaved sends overwrite nothing
// and every thread's count comes out at 32.
TEST(Broadcast, ConcurrentSendersLoseNothingWithinCapacity) {
  auto [tx, rx] = make_broadcast(256);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([tx = tx, t] {
      for (int i = 0; i < 32; ++i) tx.send(std::to_string(t));
    });
  for (auto& s : senders) s.join();
  int counts[8] = {};
  for (int i = 0; i < 256; ++i) {
    RecvResult got = rx.try_recv();
    ASSERT_EQ(got.kind, Kind::Message);
    ++counts[std::stoi(std::string(got.text()))];
  }
  for (int c : counts) EXPECT_EQ(c, 32);
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, OneStoredCopyIsSharedByEveryReceiver) {
  auto [tx, first] = make_broadcast(4);
  BroadcastReceiver second = tx.subscribe();
  tx.send("shared");
  const RecvResult a = first.try_recv();
  const RecvResult b = second.try_recv();
  ASSERT_EQ(a.kind, Kind::Message);
  // Both results point at the same stored message object rather than at copies.
  EXPECT_EQ(a.message.get(), b.message.get());
}

TEST(Broadcast, AnArmedWakerRunsOnceOnTheNextSendAndNeverWhenSomethingIsReady) {
  auto [tx, rx] = make_broadcast(4);
  int woken = 0;
  EXPECT_TRUE(rx.arm_waker([&] { ++woken; }));
  EXPECT_TRUE(rx.arm_waker([&] { woken += 10; }));  // replaces the first
  tx.send("a");
  tx.send("b");
  // Only the replacing waker ran, and only once across two sends: 10, not 11 or 20.
  EXPECT_EQ(woken, 10);
  EXPECT_FALSE(rx.arm_waker([&] { woken += 100; }));  // unread messages: read them now
  EXPECT_EQ(rx.try_recv().text(), "a");
  EXPECT_EQ(rx.try_recv().text(), "b");
  EXPECT_TRUE(rx.arm_waker([&] { woken += 1000; }));
  rx.release();  // drops the waker
  tx.send("c");
  EXPECT_EQ(woken, 10);
}

// The waker runs when the moved-into sender is destroyed, because it was the only sender; the
// receiver then reads Closed at once.
TEST(Broadcast, TheLastSenderEndingWakesAnArmedReceiver) {
  auto [tx, rx] = make_broadcast(4);
  bool woken = false;
  ASSERT_TRUE(rx.arm_waker([&] { woken = true; }));
  { BroadcastSender gone = std::move(tx); }
  EXPECT_TRUE(woken);
  EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
}

}  // namespace
}  // namespace vyr
