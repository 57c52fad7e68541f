#include "kestrove_core/export/records_ahead.hpp"

#include <algorithm>
#include <utility>

#include "kestrove_shared/util/signal_cleanup.hpp"

namespace kestrove_core::export_ {

RecordsAhead::RecordsAhead(std::size_t count, std::size_t window, Open open)
    : count_(count), window_(window), open_(std::move(open)) {}

RecordsAhead::~RecordsAhead() {
  stop();
}

void RecordsAhead::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Any record still taken is opened by the taker.
  const std::lock_guard lock(mutex_);
  failed_ = true;
}

void RecordsAhead::allow(std::size_t limit) {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    allowed_ = std::max(allowed_, std::min(limit, count_));
    // One thread serves every record: a thread per record cost more system time than it saved.
    start = !started_ && !stop_;
    started_ = true;
  }
  if (start) {
    try {
      const kestrove_shared::signal_cleanup::Deferral helper_thread;
      thread_ = std::jthread([this] { serve(); });
    } catch (...) {
      // No thread to be had: each record is opened in its turn.
      const std::lock_guard lock(mutex_);
      failed_ = true;
    }
  }
  changed_.notify_all();
}

void RecordsAhead::take(std::size_t index) {
  bool opened = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ > index || failed_; });
    opened = opened_ > index;
  }
  if (!opened) open_(index);
}

void RecordsAhead::release(std::size_t index) {
  {
    const std::lock_guard lock(mutex_);
    freed_ = std::max(freed_, index + 1);
  }
  changed_.notify_all();
}

void RecordsAhead::use_key(kestrove_shared::SecretBuffer key) {
  paused([&] { key_ = std::move(key); });
  allow(count_);
}

void RecordsAhead::taken(std::size_t index) {
  if (key_ && done_after(index)) key_.reset();
}

bool RecordsAhead::done_after(std::size_t index) const {
  if (index + 1 >= count_) return true;
  const std::lock_guard lock(mutex_);
  return opened_ == count_;
}

void RecordsAhead::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return failed_ || (!busy_ && !may_open()); });
}

void RecordsAhead::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stop_ || may_open(); });
    if (stop_) return;
    const std::size_t index = opened_;
    busy_ = true;
    lock.unlock();
    bool done = true;
    try {
      open_(index);
    } catch (...) {
      // Out of memory: the taker opens the records from this one on in their turn.
      done = false;
    }
    lock.lock();
    busy_ = false;
    if (done) {
      ++opened_;
    } else {
      failed_ = true;
    }
    changed_.notify_all();
    if (!done) return;
  }
}

}  // namespace kestrove_core::export_
