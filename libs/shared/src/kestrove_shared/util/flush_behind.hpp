// Flushes a file's data to its disk on a thread of its own while more is being written.
// Some disks take time in proportion to what is new at each flush (a virtual disk whose
// host caches the writes): a 300 MiB document left to one final fsync waits a quarter of
// a second there; flushed piece by piece as it is written, it leaves that fsync almost
// nothing to do.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrove_shared {

class FlushBehind {
 public:
  // How a flush is made: 0, or -1 with errno set, as fdatasync(2).
  using Flush = int (*)(int fd);
  explicit FlushBehind(int fd, Flush flush = nullptr);
  // Waits for a flush in progress; the file must stay open until then.
  ~FlushBehind();
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // Asks for a flush of what is written so far, and never waits. Requests made while a
  // flush runs become one more flush after it. The thread starts at the first request;
  // where none can be started, nothing is flushed ahead and the final fsync does it all.
  void request();
  // Waits for the flush in progress (one still asked for is left to the caller's final
  // fsync) and gives the errno of the first flush that failed, or 0. A failure seen here
  // may not show again at a later fsync of the same file, so it must not be dropped.
  int finish();

 private:
  void run();

  int fd_;
  Flush flush_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  bool unavailable_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace kestrove_shared
