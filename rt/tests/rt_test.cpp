// Tests of the runtime: tasks, aborts in every kind of wait, queues, watched values, the async
// lock, blocking work and select.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/blocking.h"
#include "rt/mutex.h"
#include "rt/oneshot.h"
#include "rt/queue.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/testing/manual_clock.h"
#include "rt/timer.h"
#include "rt/watch.h"

namespace {

using namespace std::chrono_literals;

// Generous limit for waits that must end; reaching it means the runtime is broken.
constexpr auto kLong = 10s;

template <typename R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : std::string(nivra::rt::to_string(r.error()));
}

// Runs `wait` in a task, aborts the task once it is about to wait, and gives the text that
// `wait` returned. Whether the abort comes just before or during the wait, the outcome must be
// the same; the short pause makes "during" the usual case.
std::string abort_in(std::function<std::string()> wait) {
  auto entered = nivra::rt::watch<bool>(false);
  auto out = nivra::rt::watch<std::string>("");
  auto task = nivra::rt::spawn([wait, etx = entered.first, otx = out.first]() mutable {
    etx.set(true);
    otx.set(wait());
  });
  EXPECT_TRUE(entered.second.wait_for([](bool b) { return b; }, kLong));
  std::this_thread::sleep_for(5ms);
  task.abort();
  auto r = task.join();
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error(), "task cancelled");
  }
  auto seen = out.second.wait_for([](const std::string& s) { return !s.empty(); }, kLong);
  return seen ? *seen : "nothing";
}

TEST(Task, JoinGivesValueUnitOrFailureText) {
  EXPECT_EQ(*nivra::rt::spawn([] { return 42; }).join(), 42);
  std::atomic<bool> ran{false};
  auto v = nivra::rt::spawn([&] { ran = true; }).join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, nivra::Unit{});
  EXPECT_TRUE(ran);
  auto f = nivra::rt::spawn([]() -> int { throw std::runtime_error("boom"); }).join();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "task failed: boom");
  auto g = nivra::rt::spawn([] { throw 7; }).join();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "task failed");
}

TEST(Task, AbortEndsEveryKindOfWait) {
  // Each wait would block for good (or for far longer than the test) without the abort.
  EXPECT_EQ(abort_in([] { return nivra::rt::sleep_for(1h) ? "slept" : "aborted"; }), "aborted");

  auto q = nivra::rt::unbounded<int>();
  EXPECT_EQ(abort_in([&] { return outcome(q.second.pop()); }), "aborted");
  EXPECT_EQ(abort_in([&] { return outcome(q.second.pop_for(1h)); }), "aborted");

  auto b = nivra::rt::bounded<int>(1);
  ASSERT_TRUE(b.first.try_push(1));
  EXPECT_EQ(abort_in([&] { return outcome(b.first.push(2)); }), "aborted");
  EXPECT_EQ(b.second.size(), 1u);

  auto w = nivra::rt::watch<int>(0);
  EXPECT_EQ(abort_in([&] { return outcome(w.second.changed()); }), "aborted");
  EXPECT_EQ(abort_in([&] { return outcome(w.second.wait_for([](int v) { return v > 5; }, 1h)); }),
            "aborted");

  nivra::rt::Mutex<int> mu;
  auto held = mu.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(abort_in([&] { return mu.lock() ? "locked" : "aborted"; }), "aborted");

  nivra::rt::Interval tick(1h);
  ASSERT_TRUE(tick.tick());  // the first tick comes at once
  EXPECT_EQ(abort_in([&] { return tick.tick() ? "ticked" : "aborted"; }), "aborted");
  EXPECT_EQ(abort_in([&] { return outcome(nivra::rt::select(tick, q.second)); }), "aborted");

  auto forever = nivra::rt::spawn([&] { return q.second.pop().ok(); });
  EXPECT_EQ(abort_in([&] {
              auto r = forever.join();
              return r ? std::string("joined") : r.error();
            }),
            "task cancelled");
  forever.abort();
  EXPECT_FALSE(forever.join());
}

TEST(Task, AbortedTaskThatDoesNotWaitFinishesAndItsResultIsDropped) {
  std::atomic<bool> go{false};
  auto task = nivra::rt::spawn([&] {
    while (!go.load()) std::this_thread::yield();
    return 5;
  });
  task.abort();
  go = true;
  auto r = task.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "task cancelled");
  EXPECT_TRUE(task.finished());
}

TEST(Task, DroppedHandleLeavesTaskRunningAndItsCapturesGoWhenItEnds) {
  auto in = nivra::rt::unbounded<int>();
  auto out = nivra::rt::unbounded<int>();
  {
    auto task = nivra::rt::spawn([rx = std::move(in.second), tx = out.first]() mutable {
      while (auto v = rx.pop()) {
        if (!tx.try_push(*v * 2)) return;
      }
    });
  }
  out.first.reset();
  ASSERT_TRUE(in.first.try_push(21));
  EXPECT_EQ(*out.second.pop_for(kLong), 42);
  in.first.reset();  // the task's queue closes, it ends and its sender goes with it
  auto end = out.second.pop_for(kLong);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), nivra::rt::WaitError::closed);
}

TEST(Task, WaitsOutsideTasksNeverAbort) {
  EXPECT_FALSE(nivra::rt::this_task::aborted());
  EXPECT_TRUE(nivra::rt::sleep_for(1ms));
  auto t = nivra::rt::spawn([] { return nivra::rt::this_task::aborted(); });
  EXPECT_FALSE(*t.join());
}

TEST(Sleep, SleepsAtLeastTheDuration) {
  auto start = nivra::rt::Clock::now();
  EXPECT_TRUE(nivra::rt::sleep_for(20ms));
  EXPECT_GE(nivra::rt::Clock::now() - start, 20ms);
  EXPECT_TRUE(nivra::rt::sleep_until(start));  // a time already passed returns at once
}

TEST(Queue, ManySendersDeliverEverythingThenClose) {
  auto q = nivra::rt::unbounded<int>();
  constexpr int kSenders = 8, kEach = 500;
  std::vector<nivra::rt::Task<void>> tasks;
  for (int s = 0; s < kSenders; ++s) {
    tasks.push_back(nivra::rt::spawn([tx = q.first, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.try_push(s * kEach + i));
    }));
  }
  q.first.reset();  // from here the queue closes when the last task's sender goes
  std::vector<int> last(kSenders, -1);
  int count = 0;
  for (;;) {
    auto v = q.second.pop_for(kLong);
    if (!v) {
      EXPECT_EQ(v.error(), nivra::rt::WaitError::closed);
      break;
    }
    int s = *v / kEach, i = *v % kEach;
    EXPECT_GT(i, last[s]);  // each sender's items arrive in order
    last[s] = i;
    ++count;
  }
  EXPECT_EQ(count, kSenders * kEach);
  for (auto& t : tasks) EXPECT_TRUE(t.join());
}

TEST(Queue, BlockedReceiverSeesCloseWhenLastSenderGoes) {
  auto q = nivra::rt::unbounded<std::string>();
  auto second = q.first;
  auto reader = nivra::rt::spawn([rx = std::move(q.second)]() mutable {
    std::vector<std::string> got;
    for (;;) {
      auto v = rx.pop();
      if (!v) return std::make_pair(got, v.error());
      got.push_back(*v);
    }
  });
  ASSERT_TRUE(q.first.try_push("a"));
  q.first.reset();
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(second.try_push("b"));
  second.reset();
  auto r = reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->second, nivra::rt::WaitError::closed);
}

TEST(Queue, BoundedTryPushTellsFullFromClosed) {
  auto q = nivra::rt::bounded<int>(2);
  EXPECT_TRUE(q.first.try_push(1));
  EXPECT_TRUE(q.first.try_push(2));
  auto full = q.first.try_push(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), nivra::rt::PushError::full);
  EXPECT_EQ(*q.second.try_pop(), 1);
  EXPECT_TRUE(q.first.try_push(3));
  EXPECT_FALSE(q.first.closed());
  q.second.reset();
  EXPECT_TRUE(q.first.closed());
  auto closed = q.first.try_push(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), nivra::rt::PushError::closed);
  auto waited = q.first.push(5);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), nivra::rt::WaitError::closed);
}

TEST(Queue, TryPopAndTimedPop) {
  auto q = nivra::rt::unbounded<int>();
  EXPECT_EQ(q.second.try_pop().error(), nivra::rt::WaitError::empty);
  auto start = nivra::rt::Clock::now();
  EXPECT_EQ(q.second.pop_for(20ms).error(), nivra::rt::WaitError::timeout);
  EXPECT_GE(nivra::rt::Clock::now() - start, 20ms);
  ASSERT_TRUE(q.first.try_push(1));
  q.first.reset();
  EXPECT_EQ(*q.second.pop_for(0ms), 1);  // queued items are still taken after the close
  EXPECT_EQ(q.second.try_pop().error(), nivra::rt::WaitError::closed);
  EXPECT_EQ(q.second.pop().error(), nivra::rt::WaitError::closed);
}

TEST(Queue, PushWaitsForRoomInABoundedQueue) {
  auto q = nivra::rt::bounded<int>(1);
  ASSERT_TRUE(q.first.try_push(1));
  auto pusher = nivra::rt::spawn([tx = q.first] { return tx.push(2).ok(); });
  EXPECT_EQ(*q.second.pop_for(kLong), 1);
  EXPECT_TRUE(*pusher.join());
  EXPECT_EQ(*q.second.pop_for(kLong), 2);
}

TEST(Queue, GoneReceiverReleasesQueuedItemsAndWakesWaitingSender) {
  auto q = nivra::rt::bounded<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(q.first.try_push(item));
  EXPECT_EQ(item.use_count(), 2);
  auto entered = nivra::rt::watch<bool>(false);
  auto pusher = nivra::rt::spawn([tx = q.first, etx = entered.first]() mutable {
    etx.set(true);
    return tx.push(std::make_shared<int>(2));
  });
  ASSERT_TRUE(entered.second.wait_for([](bool b) { return b; }, kLong));
  std::this_thread::sleep_for(5ms);
  q.second.reset();
  EXPECT_EQ(item.use_count(), 1);
  auto r = pusher.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), nivra::rt::WaitError::closed);
}

TEST(Watch, SetReadAndWaitForChanges) {
  auto w = nivra::rt::watch<int>(1);
  auto& [tx, rx] = w;
  EXPECT_EQ(rx.get(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed_for(10ms).error(), nivra::rt::WaitError::timeout);
  EXPECT_TRUE(tx.set(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.changed_for(0ms));
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(rx.has_changed());

  // The current value is looked at first.
  EXPECT_EQ(*rx.wait_for([](int v) { return v == 2; }, 0ms), 2);
  auto late = rx.wait_for([](int v) { return v == 3; }, 10ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), nivra::rt::WaitError::timeout);

  auto setter = nivra::rt::spawn([tx2 = tx] {
    for (int v = 3; v <= 10; ++v) tx2.set(v);
  });
  EXPECT_EQ(*rx.wait_for([](int v) { return v == 10; }, kLong), 10);
  EXPECT_TRUE(setter.join());
}

TEST(Watch, GoneSenderClosesUnlessThePredicateHolds) {
  auto w = nivra::rt::watch<int>(0);
  auto rx2 = w.second;
  auto waiter = nivra::rt::spawn(
      [rx = w.second]() mutable { return rx.wait([](int v) { return v == 99; }); });
  w.first.set(5);
  w.first.reset();
  auto r = waiter.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), nivra::rt::WaitError::closed);
  EXPECT_TRUE(rx2.closed());
  EXPECT_EQ(*rx2.wait([](int v) { return v == 5; }), 5);  // holds at once: no error
  EXPECT_TRUE(rx2.changed_for(0ms).ok() == false);        // the change was taken just above
  EXPECT_EQ(rx2.changed().error(), nivra::rt::WaitError::closed);
}

TEST(Watch, SetTellsWhetherAnyReceiverIsLeft) {
  auto w = nivra::rt::watch<bool>(false);
  auto rx2 = w.first.subscribe();
  EXPECT_EQ(w.first.receiver_count(), 2u);
  w.second.reset();
  EXPECT_TRUE(w.first.set(true));
  EXPECT_TRUE(rx2.take());
  rx2.reset();
  EXPECT_FALSE(w.first.set(false));
  EXPECT_EQ(w.first.get(), false);
}

TEST(Mutex, ExcludesAcrossWaitsAndHandsOverInTurn) {
  nivra::rt::Mutex<int> mu(0);
  constexpr int kTasks = 8, kEach = 100;
  std::vector<nivra::rt::Task<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(nivra::rt::spawn([&mu] {
      for (int i = 0; i < kEach; ++i) {
        auto g = mu.lock();
        ASSERT_TRUE(g);
        int v = *g;
        nivra::rt::sleep_for(0ms);  // a wait while the lock is held
        *g = v + 1;
      }
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.join());
  EXPECT_EQ(*mu.try_lock(), kTasks * kEach);
}

TEST(Mutex, HeldWhileWaitingOnAQueueThenGivenBack) {
  nivra::rt::Mutex<> mu;
  auto q = nivra::rt::unbounded<int>();
  auto locked = nivra::rt::watch<bool>(false);
  auto holder = nivra::rt::spawn([&mu, rx = std::move(q.second), ltx = locked.first]() mutable {
    auto g = mu.lock();
    ltx.set(true);
    return *rx.pop();  // holds the lock across this wait
  });
  ASSERT_TRUE(locked.second.wait_for([](bool b) { return b; }, kLong));
  EXPECT_FALSE(mu.try_lock());
  EXPECT_FALSE(mu.lock_for(10ms));
  auto other = nivra::rt::spawn([&mu] { return static_cast<bool>(mu.lock()); });
  ASSERT_TRUE(q.first.try_push(3));
  EXPECT_EQ(*holder.join(), 3);
  EXPECT_TRUE(*other.join());
  EXPECT_TRUE(mu.try_lock());
}

TEST(Blocking, GivesValueOrFailureText) {
  EXPECT_EQ(*nivra::rt::run_blocking([] { return std::string("id"); }), "id");
  EXPECT_TRUE(nivra::rt::run_blocking([] {}));
  auto f = nivra::rt::run_blocking([]() -> int { throw std::runtime_error("no route"); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "blocking task failed: no route");
  // Inside a task too, and the work does not see the task's token.
  auto t = nivra::rt::spawn(
      [] { return nivra::rt::run_blocking([] { return nivra::rt::this_task::aborted(); }); });
  auto r = t.join();
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r);
}

TEST(Blocking, AbortWhileBlockedLeavesTheWorkToFinish) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> finished;
  auto done = finished.get_future();
  auto result = std::make_shared<int>(7);
  std::weak_ptr<int> watch_result = result;
  EXPECT_EQ(abort_in([&, released, result]() mutable {
              auto r = nivra::rt::run_blocking([released, &finished, result = std::move(result)] {
                released.wait();  // cannot be interrupted
                finished.set_value(1);
                return result;
              });
              return r ? std::string("ok") : r.error();
            }),
            "blocking task cancelled");
  result.reset();
  EXPECT_FALSE(watch_result.expired());  // still held by the work, which is still running
  release.set_value();
  EXPECT_EQ(done.wait_for(kLong), std::future_status::ready);
  // The dropped result goes once the work has ended.
  for (int i = 0; i < 1000 && !watch_result.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch_result.expired());

  // A task aborted before it calls run_blocking starts no work.
  std::atomic<bool> started{false};
  EXPECT_EQ(abort_in([&] {
              nivra::rt::sleep_for(1h);
              auto r = nivra::rt::run_blocking([&] { started = true; });
              return r ? std::string("ok") : r.error();
            }),
            "blocking task cancelled");
  EXPECT_FALSE(started);
}

TEST(Select, BothReadyAreEachChosenOverManyRounds) {
  auto a = nivra::rt::unbounded<int>();
  auto b = nivra::rt::unbounded<int>();
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(a.first.try_push(i));
    ASSERT_TRUE(b.first.try_push(i));
  }
  int wins[2] = {0, 0};
  for (int i = 0; i < kRounds; ++i) {
    auto r = nivra::rt::select(a.second, b.second);
    ASSERT_TRUE(r);
    ++wins[*r];
    ASSERT_TRUE((*r == 0 ? a.second : b.second).try_pop());
  }
  // Fair choice gives about 1000 each; 700 is more than 13 standard deviations away.
  EXPECT_GT(wins[0], 700);
  EXPECT_GT(wins[1], 700);
}

TEST(Select, TickOrNextMessage) {
  // The session loop's wait: a 1 s tick (first at once) or the next message.
  nivra::rt::Interval tick(1h);
  auto q = nivra::rt::unbounded<int>();
  auto r = nivra::rt::select(tick, q.second);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);  // the first tick, taken
  auto sender = nivra::rt::spawn([tx = q.first] {
    nivra::rt::sleep_for(5ms);
    (void)tx.try_push(8);
  });
  r = nivra::rt::select(tick, q.second);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(*q.second.try_pop(), 8);
  q.first.reset();
  EXPECT_TRUE(sender.join());
  r = nivra::rt::select(tick, q.second);  // a closed queue is ready: its close can be taken
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(q.second.try_pop().error(), nivra::rt::WaitError::closed);

  nivra::rt::Interval fast(10ms);
  auto empty = nivra::rt::unbounded<int>();
  auto start = nivra::rt::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*nivra::rt::select(fast, empty.second), 0u);
  EXPECT_GE(nivra::rt::Clock::now() - start, 20ms);  // ticks 2 and 3 waited for their time
}

TEST(Select, ReceiverUnderAsyncLockGivenBackWhenTheTickWins) {
  // The session loop holds the channel's receiver lock only while it waits for a message.
  nivra::rt::Mutex<nivra::rt::Receiver<int>> rx;
  auto q = nivra::rt::unbounded<int>();
  *rx.try_lock() = std::move(q.second);
  nivra::rt::Interval tick(1h);
  std::vector<std::size_t> wins;
  for (int round = 0; round < 2; ++round) {
    auto guard = rx.lock();
    ASSERT_TRUE(guard);
    auto r = nivra::rt::select(tick, *guard);
    ASSERT_TRUE(r);
    wins.push_back(*r);
    if (*r == 0) {
      guard.unlock();
      EXPECT_TRUE(rx.try_lock());  // given back
      ASSERT_TRUE(q.first.try_push(1));
    } else {
      EXPECT_EQ(*guard->try_pop(), 1);
    }
  }
  EXPECT_EQ(wins, (std::vector<std::size_t>{0, 1}));
}

TEST(Select, LateTickIsNotMadeUp) {
  nivra::rt::Interval tick(10ms);
  ASSERT_TRUE(tick.tick());
  std::this_thread::sleep_for(35ms);
  auto before = nivra::rt::Clock::now();
  ASSERT_TRUE(tick.tick());  // late: taken at once
  EXPECT_GE(tick.next(), before + 10ms);
}

enum class Conn { fresh, connecting, connected, disconnected, failed, closed };

// The wait of a data channel's opening: the open signal, or the connection failing, within a
// time limit.
std::string open_wait(nivra::rt::WatchReceiver<Conn>& state, nivra::rt::Receiver<nivra::Unit>& open,
                      nivra::rt::Duration limit) {
  auto failed =
      nivra::rt::when(state, [](Conn c) { return c == Conn::failed || c == Conn::closed; });
  auto r = nivra::rt::select_for(limit, failed, open);
  if (!r) return std::string(nivra::rt::to_string(r.error()));
  return *r == 0 ? "no path" : "open";
}

TEST(Select, DataChannelOpenWait) {
  {  // opened by the reader
    auto state = nivra::rt::watch(Conn::connecting);
    auto open = nivra::rt::unbounded<nivra::Unit>();
    auto reader = nivra::rt::spawn([tx = open.first] { (void)tx.try_push({}); });
    EXPECT_EQ(open_wait(state.second, open.second, kLong), "open");
    EXPECT_TRUE(reader.join());
  }
  {  // the reader stopped before the open event: counts as open
    auto state = nivra::rt::watch(Conn::connecting);
    auto open = nivra::rt::unbounded<nivra::Unit>();
    open.first.reset();
    EXPECT_EQ(open_wait(state.second, open.second, kLong), "open");
  }
  {  // the connection fails while waiting; disconnected on the way does not end the wait
    auto state = nivra::rt::watch(Conn::connecting);
    auto open = nivra::rt::unbounded<nivra::Unit>();
    auto stack = nivra::rt::spawn([tx = state.first] {
      tx.set(Conn::disconnected);
      nivra::rt::sleep_for(2ms);
      tx.set(Conn::failed);
    });
    EXPECT_EQ(open_wait(state.second, open.second, kLong), "no path");
    EXPECT_TRUE(stack.join());
  }
  {  // already failed: seen at once
    auto state = nivra::rt::watch(Conn::closed);
    auto open = nivra::rt::unbounded<nivra::Unit>();
    EXPECT_EQ(open_wait(state.second, open.second, kLong), "no path");
  }
  {  // the state's sender gone counts as failed
    auto state = nivra::rt::watch(Conn::connecting);
    auto open = nivra::rt::unbounded<nivra::Unit>();
    state.first.reset();
    EXPECT_EQ(open_wait(state.second, open.second, kLong), "no path");
  }
  {  // nothing within the limit
    auto state = nivra::rt::watch(Conn::connected);
    auto open = nivra::rt::unbounded<nivra::Unit>();
    EXPECT_EQ(open_wait(state.second, open.second, 20ms), "timed out");
  }
}

TEST(Select, StopTokenSource) {
  std::stop_source stop;
  auto q = nivra::rt::unbounded<int>();
  auto waiter = nivra::rt::spawn(
      [&] { return nivra::rt::select(nivra::rt::OnStop(stop.get_token()), q.second); });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  auto r = waiter.join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);
}

}  // namespace

namespace {

TEST(ManualClock, TimedWaitsEndByTheManualTimeAlone) {
  nivra::rt::ManualClock clock;
  auto start = nivra::rt::now();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(nivra::rt::now(), start);  // stands still

  // Real time passing does not end a timed wait; the item does.
  auto q = nivra::rt::unbounded<int>();
  auto pusher = nivra::rt::spawn([tx = q.first] {
    std::this_thread::sleep_for(20ms);
    (void)tx.try_push(1);
  });
  EXPECT_EQ(*q.second.pop_for(1ms), 1);
  EXPECT_TRUE(pusher.join());

  // Moving the manual time ends long waits quickly.
  auto mover = nivra::rt::spawn([&clock] {
    while (!nivra::rt::this_task::aborted()) {
      clock.advance(std::chrono::minutes(1));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto real = nivra::rt::Clock::now();
  EXPECT_EQ(q.second.pop_for(1h).error(), nivra::rt::WaitError::timeout);
  EXPECT_TRUE(nivra::rt::sleep_for(2h));
  nivra::rt::Interval tick(30s);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*nivra::rt::select(tick, q.second), 0u);
  EXPECT_GE(nivra::rt::now() - start, 3h + 90s);
  EXPECT_LT(nivra::rt::Clock::now() - real, kLong);
  mover.abort();
  EXPECT_FALSE(mover.join());
}

}  // namespace

namespace {

TEST(Oneshot, ValueClosedOrTimedOut) {
  // A value sent before or during the wait arrives once.
  {
    auto [tx, rx] = nivra::rt::oneshot<int>();
    std::thread t([tx = std::move(tx)] {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(tx.send(7));
      EXPECT_FALSE(tx.send(8));
    });
    auto v = rx.wait_for(kLong);
    t.join();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 7);
    EXPECT_EQ(rx.try_take().error(), nivra::rt::WaitError::closed);
  }
  // The last copy of the sender going without sending ends the wait at once.
  {
    auto [tx, rx] = nivra::rt::oneshot<int>();
    std::function<void()> handler = [tx = std::move(tx)] {};
    auto copy = handler;
    std::thread t([h = std::move(handler), c = std::move(copy)]() mutable {
      std::this_thread::sleep_for(5ms);
      h = nullptr;
      c = nullptr;
    });
    auto start = std::chrono::steady_clock::now();
    auto v = rx.wait_for(kLong);
    t.join();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), nivra::rt::WaitError::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLong / 2);
  }
  // Nothing sent and a sender still held: the limit ends the wait.
  {
    auto [tx, rx] = nivra::rt::oneshot<int>();
    EXPECT_EQ(rx.try_take().error(), nivra::rt::WaitError::empty);
    EXPECT_EQ(rx.wait_for(10ms).error(), nivra::rt::WaitError::timeout);
  }
  // A receiver that is gone refuses later sends.
  {
    auto [tx, rx] = nivra::rt::oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("late"));
  }
}

TEST(Oneshot, AbortEndsTheWait) {
  auto [tx, rx] = nivra::rt::oneshot<int>();
  EXPECT_EQ(abort_in([&] { return outcome(rx.wait()); }), "aborted");
  EXPECT_EQ(abort_in([&] { return outcome(rx.wait_for(1h)); }), "aborted");
}

}  // namespace
