// Flushes in the background: never holding up the writer, and never losing a failure.
#include "kestrove_shared/util/flush_behind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kestrove_shared/util/json.hpp"

namespace {

using kestrove_shared::FlushBehind;

// A flush the test drives: each call waits until released, counts itself, and the first
// one fails with EIO when asked to.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::atomic<bool> first_fails{false};
};
Gate gate;

int gated_flush(int) {
  const int call = ++gate.started;
  while (gate.released.load() < call) std::this_thread::yield();
  if (call == 1 && gate.first_fails) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void wait_for_start(int calls) {
  while (gate.started.load() < calls) std::this_thread::yield();
}

class FlushBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate.started = 0;
    gate.released = 0;
    gate.first_fails = false;
  }
};

TEST_F(FlushBehindTest, RequestsDuringAFlushBecomeOneMoreAndNeverWait) {
  FlushBehind flush(-1, gated_flush);
  flush.request();
  wait_for_start(1);
  // The flush in progress holds nothing up: these return while it still runs.
  for (int i = 0; i < 5; ++i) flush.request();
  gate.released = 1;
  wait_for_start(2);
  gate.released = 2;
  EXPECT_EQ(flush.finish(), 0);
  EXPECT_EQ(gate.started.load(), 2);
}

TEST_F(FlushBehindTest, TheFirstFailureIsKeptThroughLaterSuccesses) {
  // The disk's failure is reported once; a later flush of the same file may succeed, so
  // the one that failed must be what finish() gives.
  gate.first_fails = true;
  FlushBehind flush(-1, gated_flush);
  flush.request();
  wait_for_start(1);
  flush.request();
  gate.released = 1;
  wait_for_start(2);
  gate.released = 2;
  EXPECT_EQ(flush.finish(), EIO);
}

TEST_F(FlushBehindTest, FinishWaitsForTheFlushInProgressAndLeavesTheRestToTheCaller) {
  FlushBehind flush(-1, gated_flush);
  EXPECT_EQ(flush.finish(), 0) << "nothing asked, nothing run";

  FlushBehind busy(-1, gated_flush);
  busy.request();
  wait_for_start(1);
  busy.request();  // left to the caller's own final flush
  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    EXPECT_EQ(busy.finish(), 0);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(finished.load()) << "finish() returned while a flush was running";
  gate.released = 1;
  finisher.join();
  EXPECT_EQ(gate.started.load(), 1);
  busy.request();  // after finish(): ignored
  EXPECT_EQ(gate.started.load(), 1);
}

std::atomic<bool> interruptions_blocked{false};
std::atomic<bool> mask_checked{false};
int mask_checking_flush(int) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  bool blocked = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    blocked = blocked && sigismember(&mask, sig) == 1;
  interruptions_blocked = blocked;
  mask_checked = true;
  return 0;
}

TEST(FlushBehindThread, LeavesInterruptionsToTheMainThread) {
  // The cleanup on an interruption is held back around the creation of each temporary,
  // which holds only if no helper thread can take the signal instead.
  FlushBehind flush(-1, mask_checking_flush);
  flush.request();
  while (!mask_checked.load()) std::this_thread::yield();
  EXPECT_EQ(flush.finish(), 0);
  EXPECT_TRUE(interruptions_blocked.load());
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the requesting thread's own mask is restored";
}

TEST(JsonWriterSync, AFileThatCannotBeFlushedFailsTheSync) {
  // /dev/null takes every write but cannot be flushed: the flushes made while a large
  // document is written fail (in the background and at the end), and the sync says so.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/null is not available";
  {
    kestrove_shared::json::Writer w(fd);
    w.start_writeback_as_written();
    const std::string text(1 << 20, 'x');
    w.begin_array();
    for (int i = 0; i < 40; ++i) w.string(text);
    w.end_array();
    ASSERT_TRUE(w.finish().has_value());
    auto synced = w.sync();
    ASSERT_FALSE(synced.has_value());
    EXPECT_NE(synced.error().text().find("Invalid argument"), std::string::npos)
        << synced.error().text();
  }
  ::close(fd);
}

}  // namespace
