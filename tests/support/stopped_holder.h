// A program that holds a lock and is stopped (SIGSTOP) while it holds it, as
// a debugger or a job control stop leaves it, and calls run with a bound of
// the test's own, so that a call that waits for good fails the test instead
// of holding it. Header-only.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace zv::test {

// A child process that runs `hold`, which takes the lock and, holding it,
// stops itself with stopHere(). Killed when the object goes.
class StoppedHolder {
 public:
  explicit StoppedHolder(const std::function<void()>& hold) {
    pid_ = ::fork();
    if (pid_ == 0) {
      hold();
      ::_exit(1);  // the lock was not had: stopped() says so
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedHolder() { gone(); }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;

  // True once the child holds the lock and is stopped.
  bool stopped() const { return stopped_; }
  // Ends the holder, which frees its lock.
  void gone() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Called by the holder with its lock held.
inline void stopHere() { ::raise(SIGSTOP); }

// `call` in a child process of its own, given at most `bound` to end: its
// exit code, or -1 when it had not ended (the child is then killed).
inline int exitCodeWithin(std::chrono::milliseconds bound, const std::function<int()>& call) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(call());
  int status = 0;
  if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace zv::test
