// A piece of work ended at any moment, as a user's machine ends a program:
// the work runs in a child process that the caller traces and kills with
// SIGKILL at the entry of its `step`-th step (counted from 0), before that
// step does anything. A step is a system call that may change the file
// system (a write, a creating or truncating open, a rename, an unlink, a
// change of size, owner or mode, ...) or the process's end: every state the
// work can leave on the disk lies before one of them, so running it killed
// at step 0, 1, 2, ... until it ends by itself meets every such state.
// Header-only, for the unit tests and the fuzz harnesses alike (x86-64).
#pragma once

#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zv::test {

// The system calls that may change the file system or end the process
// (open and openat only with O_CREAT or O_TRUNC, which the tracer checks).
inline const std::vector<long>& diskCalls() {
  static const std::vector<long> calls = {
      SYS_open, SYS_openat, SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_creat, SYS_rename,
      SYS_renameat, SYS_renameat2, SYS_unlink, SYS_unlinkat, SYS_link, SYS_linkat, SYS_symlink, SYS_symlinkat,
      SYS_truncate, SYS_ftruncate, SYS_fallocate, SYS_chmod, SYS_fchmod, SYS_fchmodat, SYS_chown, SYS_fchown,
      SYS_lchown, SYS_fchownat, SYS_mkdir, SYS_mkdirat, SYS_rmdir, SYS_copy_file_range, SYS_sendfile, SYS_exit,
      SYS_exit_group};
  return calls;
}

// In the child: every one of those calls stops for the tracer first, the
// others run without a stop.
inline void stopAtDiskCalls() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const auto& calls = diskCalls();
  for (size_t i = 0; i < calls.size(); ++i) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]),
                            static_cast<uint8_t>(calls.size() - i), 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    ::_exit(98);
  }
}

// True when the call the child stopped at changes the disk.
inline bool changesTheDisk(pid_t pid) {
  user_regs_struct r {};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0) return true;
  const long nr = static_cast<long>(r.orig_rax);
  if (nr == SYS_openat) return (static_cast<long>(r.rdx) & (O_CREAT | O_TRUNC)) != 0;
  if (nr == SYS_open) return (static_cast<long>(r.rsi) & (O_CREAT | O_TRUNC)) != 0;
  return true;
}

// The work's exit code (its result) when it ended before its `step`-th
// step, nullopt when it was killed there.
inline std::optional<int> runKilledAt(long step, const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    stopAtDiskCalls();
    ::_exit(work());
  }
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL));
  long entries = 0;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (!WIFSTOPPED(status)) continue;
    if ((status >> 8) != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      deliver = WSTOPSIG(status);
      continue;
    }
    if (changesTheDisk(pid) && entries++ == step) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
  }
}

// Runs the work killed at every step in turn, `prepare` before each run,
// calling `check` after each kill (with the step and nullopt) and once more
// after the run that ended by itself (with -1 and the work's exit code).
// Gives the number of steps the work took.
inline long killAtEveryStep(const std::function<void()>& prepare, const std::function<int()>& work,
                            const std::function<void(long, std::optional<int>)>& check) {
  for (long step = 0;; ++step) {
    prepare();
    if (auto result = runKilledAt(step, work)) {
      check(-1, result);
      return step;
    }
    check(step, std::nullopt);
  }
}

}  // namespace zv::test
