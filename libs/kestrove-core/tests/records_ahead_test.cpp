// The second thread that opens records ahead: each record is opened exactly once and in
// order, never before it is allowed nor beyond the window, when the thread fails the taker
// opens the rest itself, the thread leaves the interrupting signals to the main thread, and the key
// the records are decrypted with lasts until no record is left to open.
#include "kestrove_core/export/records_ahead.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

using kestrove_core::export_::RecordsAhead;
using kestrove_shared::SecretBuffer;

namespace {

// What the opener saw: which record each call opened, on which thread, and how many records
// were opened but not yet released at the busiest moment.
struct Log {
  std::mutex mutex;
  std::vector<std::size_t> order;
  std::vector<std::thread::id> threads;
  std::atomic<std::size_t> released = 0;
  std::size_t most_in_flight = 0;

  void opened(std::size_t i) {
    const std::lock_guard lock(mutex);
    order.push_back(i);
    threads.push_back(std::this_thread::get_id());
    most_in_flight = std::max(most_in_flight, order.size() - released.load());
  }
};

constexpr std::array<std::uint8_t, 4> KEY{1, 2, 3, 4};

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

}  // namespace

TEST(RecordsAhead, OpensEachRecordOnceInOrderWithinItsWindow) {
  struct Case {
    std::size_t count;
    std::size_t window;
  };
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{50, 3}, Case{50, 1}, Case{50, 0}}) {
    SCOPED_TRACE(testing::Message() << c.count << " records, window " << c.window);
    Log log;
    RecordsAhead ahead(c.count, c.window, [&](std::size_t i) { log.opened(i); });
    ahead.allow(c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      ahead.take(i);
      {
        const std::lock_guard lock(log.mutex);
        ASSERT_GT(log.order.size(), i);  // taken means opened
      }
      ++log.released;
      ahead.release(i);
    }
    ahead.stop();
    EXPECT_EQ(log.order, iota(c.count));
    if (c.window != 0) {
      EXPECT_LE(log.most_in_flight, c.window);
    }
  }
}

TEST(RecordsAhead, OpensNothingBeyondWhatIsAllowedAndWipesTheKeyOnceAllAreOpened) {
  Log log;
  RecordsAhead ahead(10, 0, [&](std::size_t i) { log.opened(i); });
  ahead.settle();  // nothing allowed: nothing to wait for
  ahead.allow(1);
  ahead.settle();
  EXPECT_EQ(log.order, iota(1));
  ahead.take(0);
  ahead.taken(0);
  // The key allows every record; it stays while any is left to open.
  ahead.use_key(SecretBuffer(std::span<const std::uint8_t>(KEY)));
  ASSERT_NE(ahead.key(), nullptr);
  EXPECT_TRUE(std::ranges::equal(ahead.key()->bytes(), KEY));
  ahead.take(9);
  EXPECT_EQ(log.order, iota(10));
  ahead.taken(1);  // the thread has opened the last record: nothing is left to decrypt
  EXPECT_EQ(ahead.key(), nullptr);
}

TEST(RecordsAhead, TheTakerOpensTheRestOnceTheThreadFails) {
  // Opening record 4 on the thread runs out of memory; that record and the later ones are
  // opened by the taker, each once.
  Log log;
  std::optional<std::thread::id> taker;
  RecordsAhead ahead(8, 0, [&](std::size_t i) {
    if (i == 4 && std::this_thread::get_id() != *taker) throw std::bad_alloc();
    log.opened(i);
  });
  taker = std::this_thread::get_id();
  ahead.use_key(SecretBuffer(std::span<const std::uint8_t>(KEY)));
  for (std::size_t i = 0; i < 8; ++i) {
    ahead.take(i);
    ahead.taken(i);
    // The taker still decrypts the later records: the key lasts until the last one.
    EXPECT_EQ(ahead.key() == nullptr, i == 7) << i;
  }
  EXPECT_EQ(log.order, iota(8));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(log.threads[i] == *taker, i >= 4) << i;
}

TEST(RecordsAhead, StopsAfterTheRecordItIsOpening) {
  // The owner stops the thread while it opens record 0 and before it has taken anything:
  // the thread finishes that record and opens no other.
  std::atomic<bool> entered = false;
  std::atomic<bool> go_on = false;
  Log log;
  {
    RecordsAhead ahead(5, 0, [&](std::size_t i) {
      entered = true;
      while (!go_on) std::this_thread::yield();
      log.opened(i);
    });
    ahead.allow(5);
    while (!entered) std::this_thread::yield();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      go_on = true;
    });
    ahead.stop();
    release.join();
    EXPECT_EQ(log.order, iota(1));
    // A record taken after the stop is opened here.
    ahead.take(1);
    EXPECT_EQ(log.order, iota(2));
    EXPECT_EQ(log.threads[1], std::this_thread::get_id());
  }
  EXPECT_EQ(log.order, iota(2));
}

TEST(RecordsAhead, TheThreadLeavesInterruptionsToTheMainThread) {
  // The cleanup that runs on an interruption is held back around the creation of each
  // temporary; on a thread that could take the signal, that holding back would not hold.
  std::atomic<int> opened_on_thread = 0;
  std::atomic<bool> all_blocked = true;
  const auto test_thread = std::this_thread::get_id();
  RecordsAhead ahead(3, 0, [&](std::size_t) {
    if (std::this_thread::get_id() == test_thread) return;
    ++opened_on_thread;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (sigismember(&mask, sig) != 1) all_blocked = false;
    }
  });
  ahead.allow(3);
  ahead.settle();
  ahead.stop();
  EXPECT_EQ(opened_on_thread.load(), 3);
  EXPECT_TRUE(all_blocked.load());
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starting thread's own mask is restored";
}
