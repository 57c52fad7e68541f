// Removal of decrypted temporaries when the process is ended by a signal. Owners of a
// temporary file or directory (and the prompt, for the terminal mode it changed) register
// it here for as long as it exists; the handlers installed by install() undo every
// registration with async-signal-safe calls only, then end the process by the signal's
// default action, so the exit status still names the signal.
#pragma once

#include <signal.h>
#include <termios.h>

namespace kestrove_shared::signal_cleanup {

// Handles SIGINT, SIGTERM, SIGHUP and SIGQUIT, and makes std::terminate clean up before it
// aborts. Call once, early in main.
void install();

// Holds the handled signals back for its lifetime: a temporary is created and registered
// inside one, so no signal can fall between the two. A helper thread is started inside
// one and keeps them held back for good, so they always reach a thread that can defer them.
class Deferral {
 public:
  Deferral();
  ~Deferral();
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;

 private:
  sigset_t previous_;
};

// One registered file or directory tree, removed by the handler while this is alive.
// Registration never allocates; a path too long for the fixed table, or a full table,
// is not registered (ordinary unwinding still removes it).
class Registration {
 public:
  enum class Kind { File, Directory };
  Registration() = default;
  Registration(Kind kind, const char* path);
  ~Registration() { reset(); }
  Registration(Registration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Forgets the path, for when it was moved into place or has been removed.
  void reset();

 private:
  int slot_ = -1;
};

// The terminal mode to put back if a signal arrives while it is changed.
class TerminalRestore {
 public:
  TerminalRestore(int fd, const termios& saved);
  ~TerminalRestore();
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;
};

// Runs every registered cleanup now. Async-signal-safe; used by the handlers.
void run_now();

// Removes a directory and what is in it without allocating, so that it can run in a
// destructor while memory has run out, or in a signal handler.
void remove_tree(const char* path);

}  // namespace kestrove_shared::signal_cleanup
