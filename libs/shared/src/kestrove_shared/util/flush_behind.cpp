/*
 * Runs a flush function on one helper thread, which sleeps on a condition variable until request()
 * or finish() sets a flag under the shared mutex.
 */
#include "kestrove_shared/util/flush_behind.hpp"

#include <unistd.h>

#include <cerrno>

#include "kestrove_shared/util/signal_cleanup.hpp"

namespace kestrove_shared {

FlushBehind::FlushBehind(int fd, Flush flush) : fd_(fd), flush_(flush ? flush : ::fdatasync) {}

FlushBehind::~FlushBehind() {
  (void)finish();
}

void FlushBehind::request() {
  std::lock_guard lock(mutex_);
  if (stopping_ || unavailable_) return;
  wanted_ = true;
  if (!thread_.joinable()) {
    try {
      const signal_cleanup::Deferral helper_thread;
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread to be had: the final fsync does it all.
      unavailable_ = true;
      wanted_ = false;
      return;
    }
  }
  wake_.notify_one();
}

int FlushBehind::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Once joined, the thread can no longer write error_, so it is read without the lock; a repeated
  // call, as from the destructor, skips the join.
  if (thread_.joinable()) thread_.join();
  return error_;
}

void FlushBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    // Cleared before the lock is released, so a request() made during the flush sets it again and
    // gets another pass.
    wanted_ = false;
    lock.unlock();
    int rc;
    do {
      rc = flush_(fd_);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    lock.lock();
    if (err != 0 && error_ == 0) error_ = err;
  }
}

}  // namespace kestrove_shared
