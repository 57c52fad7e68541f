// A second thread that opens an archive's records one after the other, ahead of the thread
// that takes them, so that reading, checking and decrypting overlap with whatever the taker
// does with the records before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::export_ {

class RecordsAhead {
 public:
  // Opens record `i` (0 <= i < count) into room of the owner's. It runs on the second thread,
  // or on the taker's when there is none: no thread could be started, or opening threw (out
  // of memory), in which case the taker opens that record and the later ones in their turn.
  using Open = std::function<void(std::size_t)>;

  // `window` bounds the records opened but not yet released (0: no bound).
  RecordsAhead(std::size_t count, std::size_t window, Open open);
  RecordsAhead(const RecordsAhead&) = delete;
  RecordsAhead& operator=(const RecordsAhead&) = delete;
  ~RecordsAhead();

  // Ends the thread once the record it is opening is done; the owner calls it before it
  // wipes or frees anything `open` writes.
  void stop();

  // Lets the thread open the records before `limit`, starting it on the first call. The
  // records are taken in order, each once it is allowed.
  void allow(std::size_t limit);
  // Record `index` opened: by the thread, or here once the thread is gone.
  void take(std::size_t index);
  // Record `index` is done with: its room may take a later record.
  void release(std::size_t index);
  // Lets every record be opened from now on, decrypting with `key`.
  void use_key(kestrove_shared::SecretBuffer key);
  // The key the records are decrypted with, on either thread: null before use_key(), and
  // once no record is left to decrypt.
  const kestrove_shared::SecretBuffer* key() const { return key_ ? &*key_ : nullptr; }
  // Record `index` is taken and decrypted: the key is wiped as soon as no later record will
  // be opened on either thread, not when the run ends.
  void taken(std::size_t index);
  // Runs `f` while the thread opens nothing, to change what opening a record uses.
  template <typename F>
  void paused(F&& f) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    f();
  }
  // Waits until the thread opens nothing and may open nothing more for now.
  void settle();

 private:
  bool may_open() const {
    return opened_ < allowed_ && (window_ == 0 || opened_ < freed_ + window_);
  }
  void serve();
  // Whether, once record `index` is taken, no later record will be opened on either thread.
  bool done_after(std::size_t index) const;

  const std::size_t count_;
  const std::size_t window_;
  const Open open_;
  // Under the mutex: records [0, opened_) are opened by the thread, records [0, freed_) are
  // released, and records from allowed_ on may not be opened yet.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t opened_ = 0;
  std::size_t freed_ = 0;
  std::size_t allowed_ = 0;
  bool busy_ = false;     // the thread is opening a record
  bool started_ = false;  // the thread was asked for
  bool failed_ = false;   // there is no thread (any more): the taker opens the records
  bool stop_ = false;
  // Set while the thread opens nothing; after that, read by the thread and wiped by the
  // taker only once the thread has opened its last record.
  std::optional<kestrove_shared::SecretBuffer> key_;
  // Last: ended before anything it reads goes away.
  std::jthread thread_;
};

}  // namespace kestrove_core::export_
