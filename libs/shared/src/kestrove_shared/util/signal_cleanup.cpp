#include "kestrove_shared/util/signal_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "kestrove_shared/util/unique_fd.hpp"

namespace kestrove_shared::signal_cleanup {

namespace {

using kestrove_shared::UniqueFd;

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A slot is Free, being Written by the main flow (the handler skips it), or Armed.
enum State : int { Free = 0, Writing = 1, Armed = 2 };

struct Slot {
  std::atomic<int> state{Free};
  Registration::Kind kind = Registration::Kind::File;
  char path[PATH_MAX] = {};
};

// Few temporaries exist at a time: the reconstruction directory and the output file.
Slot g_slots[8];

struct Terminal {
  std::atomic<int> state{Free};
  int fd = -1;
  termios saved{};
};
Terminal g_terminal;

static_assert(std::atomic<int>::is_always_lock_free);

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Empties an open directory with raw system calls (opendir allocates). Entries are
// unlinked while the directory is being read, so the listing starts over until a
// pass finds nothing left; `depth` bounds the recursion.
void remove_contents(int dir_fd, int depth) {
  alignas(linux_dirent64) char buf[2048];
  for (int pass = 0; pass < 16; ++pass) {
    if (::lseek(dir_fd, 0, SEEK_SET) != 0) return;
    bool found = false;
    while (true) {
      long n = ::syscall(SYS_getdents64, dir_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* entry = reinterpret_cast<linux_dirent64*>(buf + off);
        off += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        found = true;
        if (::unlinkat(dir_fd, name, 0) == 0 || errno != EISDIR || depth >= 8) continue;
        UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) remove_contents(sub.get(), depth + 1);
        ::unlinkat(dir_fd, name, AT_REMOVEDIR);
      }
    }
    if (!found) return;
  }
}

}  // namespace

void remove_tree(const char* path) {
  {
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) remove_contents(fd.get(), 0);
  }
  ::rmdir(path);
}

namespace {

void handle(int sig) {
  run_now();
  // The default action of the same signal ends the process; it is delivered as soon as
  // it is unblocked here, still inside the handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);  // not reached
}

[[noreturn]] void on_terminate() {
  run_now();
  std::abort();
}

sigset_t handled_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : SIGNALS) ::sigaddset(&set, sig);
  return set;
}

}  // namespace

void run_now() {
  int saved_errno = errno;
  if (g_terminal.state.load(std::memory_order_acquire) == Armed) {
    ::tcsetattr(g_terminal.fd, TCSAFLUSH, &g_terminal.saved);
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != Armed) continue;
    if (slot.kind == Registration::Kind::Directory) {
      remove_tree(slot.path);
    } else {
      ::unlink(slot.path);
    }
  }
  errno = saved_errno;
}

void install() {
  struct sigaction action {};
  action.sa_handler = handle;
  // One cleanup at a time: the other handled signals wait until the first has ended us.
  action.sa_mask = handled_set();
  for (int sig : SIGNALS) {
    struct sigaction previous {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  std::set_terminate(on_terminate);
}

Deferral::Deferral() {
  sigset_t set = handled_set();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

Deferral::~Deferral() {
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

Registration::Registration(Kind kind, const char* path) {
  std::size_t len = std::strlen(path);
  if (len >= PATH_MAX) return;
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    int expected = Free;
    if (!g_slots[i].state.compare_exchange_strong(expected, Writing)) continue;
    g_slots[i].kind = kind;
    std::memcpy(g_slots[i].path, path, len + 1);
    g_slots[i].state.store(Armed, std::memory_order_release);
    slot_ = i;
    return;
  }
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void Registration::reset() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(Free, std::memory_order_release);
  slot_ = -1;
}

TerminalRestore::TerminalRestore(int fd, const termios& saved) {
  g_terminal.state.store(Writing, std::memory_order_relaxed);
  g_terminal.fd = fd;
  g_terminal.saved = saved;
  g_terminal.state.store(Armed, std::memory_order_release);
}

TerminalRestore::~TerminalRestore() {
  g_terminal.state.store(Free, std::memory_order_release);
}

}  // namespace kestrove_shared::signal_cleanup
