/*
 * Guards small shared files with a separate lock file and replaces their content in one step. The
 * lock is an flock on a descriptor that lives as long as its FileLock object, taken by polling so
 * that the wait can be bounded. Reading and writing take no lock themselves: a caller that changes
 * a file holds an exclusive FileLock across both the read and the write.
 */
#include "platform/locked_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/system_message.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

// The pauses run 1, 2, 4, 8, 16 and then 20 ms, the last one cut to end at the deadline, after
// which one more try is made. A bound of zero still gives one attempt.
int takeLockWithin(std::chrono::milliseconds bound, const std::function<int()>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int err = attempt();
    if (err == 0) return 0;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EACCES) return err;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

namespace {

// Opens the lock file for reading (flock needs no more), creating it when
// missing with `mode` whatever the umask. Never follows a link in its place.
int openLockFile(const std::string& lockPath, unsigned mode) {
  // Another process may create the file between the two opens, which gives EEXIST, or remove it
  // again before the next try, so the pair is repeated a few times.
  for (int tries = 0; tries < 8; ++tries) {
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      ::fchmod(fd, static_cast<mode_t>(mode));
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& file, bool exclusive, unsigned mode,
                   std::chrono::milliseconds bound) {
  // An owner-only file gets an owner-only folder, even when a reader comes first.
  ensureDir(file.parent_path(), (mode & 077) == 0 ? 0700 : 0755);
  fd_ = openLockFile(file.string() + ".lock", mode);
  if (fd_ < 0) {
    error_ = winErrorFromErrno(errno);
    return;
  }
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Non-blocking flock reports a held lock as EWOULDBLOCK, which keeps takeLockWithin in charge of
  // the waiting.
  const int err = takeLockWithin(bound, [&] { return ::flock(fd_, how) == 0 ? 0 : errno; });
  if (err != 0) {
    ::close(fd_);
    fd_ = -1;
    error_ = winErrorFromErrno(err);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool readWholeFile(const std::filesystem::path& file, std::string& text) {
  text.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file counts as empty; any other failure to open is an error.
  if (fd < 0) return errno == ENOENT;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool writeFileAtomically(const std::filesystem::path& file, const std::string& text, unsigned mode) {
  std::random_device rd;
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  std::string tmp = file.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // The mode asked for, whatever the process's umask.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  const char* p = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the new name does not lead to content that
  // never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace zv::platform
