/*
 * Maps Windows-form paths to host paths, runs the POSIX calls and translates errno into Windows
 * error numbers, reported through the thread's last error or, by the access-list functions, as the
 * return value. WinFile::openHost() publishes a handle's access and sharing as read locks on
 * marker bytes, and moving, replacing or deleting a regular file looks for those marks first. The
 * marks last as long as the open file, so closing a WinFile withdraws them. Path and FindEntry
 * forms of an operation meet in one host-path helper, and the access-list functions run in the
 * order read, merge, write.
 */
#include "platform/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/locked_file.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"

namespace zv::platform {

namespace {

// Marker bytes of the share-mode emulation: "has access a" at kMarkBase + a,
// "denies access a" at kMarkBase + 3 + a (a = 0 read, 1 write, 2 delete).
constexpr off_t kMarkBase = static_cast<off_t>(0x7fffffff00000000LL);
// The index into this table is the marker offset, so the order read, write, delete must match the
// marker layout above.
constexpr uint32_t kAccessBits[3] = {kAccessRead, kAccessWrite, kAccessDelete};
// The byte that LockFileEx over the whole file locks.
constexpr off_t kWholeFileLock = kMarkBase + 6;

// Asks whether a write lock on the byte would conflict, which a read lock held elsewhere is enough
// to cause. Locks of this same open file description do not conflict, so a handle never sees its
// own marks. The zeroed struct matters too: the F_OFD commands require l_pid to be 0.
bool othersHold(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Marks are read locks so that several handles can hold the same byte together. They need a
// descriptor open for reading.
bool setMark(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when a handle with `access` and `share` may join the handles that
// hold `fd`'s file now.
bool shareCompatible(int fd, uint32_t access, uint32_t share) {
  // Both directions are tested: what we want against what others deny, and what we deny against
  // what others have. Say a handle has write access and shares reading, so it marks bytes 1, 4 and
  // 5. A reader sharing read and write passes, because bytes 3 and 2 are free; a reader sharing
  // only read is refused, because byte 1 is held.
  for (int a = 0; a < 3; ++a) {
    if ((access & kAccessBits[a]) != 0 && othersHold(fd, kMarkBase + 3 + a)) return false;
    if ((share & kAccessBits[a]) == 0 && othersHold(fd, kMarkBase + a)) return false;
  }
  return true;
}

void markHandle(int fd, uint32_t access, uint32_t share) {
  for (int a = 0; a < 3; ++a) {
    if ((access & kAccessBits[a]) != 0) setMark(fd, kMarkBase + a);
    if ((share & kAccessBits[a]) == 0) setMark(fd, kMarkBase + 3 + a);
  }
}

bool parentExists(const std::filesystem::path& host) {
  struct stat st {};
  return ::stat(host.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last error for a failed call on `host` with `err`.
uint32_t pathError(const std::filesystem::path& host, int err) {
  // ENOENT does not tell which element is missing, so the parent is examined: if it is a folder
  // the file is missing, otherwise the path is.
  if (err == ENOENT) return parentExists(host) ? kErrorFileNotFound : kErrorPathNotFound;
  // O_NOFOLLOW makes open() fail with ELOOP when the last element is a symbolic link.
  if (err == ELOOP) return kErrorAccessDenied;
  return winErrorFromErrno(err);
}

bool fail(uint32_t code) {
  setLastError(code);
  return false;
}

std::optional<std::filesystem::path> mapped(std::string_view path) { return mapWindowsPath(path); }

// True when a handle denies deletion of the file at `host` (a regular file).
bool deletionDenied(const std::filesystem::path& host) {
  // This open creates its own file description, so marks held by WinFile objects of this very
  // process are seen as well. Closing it leaves their locks alone, which classic per-process fcntl
  // locks would not.
  int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Offset 3 + 2 is the "denies delete" marker.
  bool denied = othersHold(fd, kMarkBase + 3 + 2);
  ::close(fd);
  return denied;
}

// Folds ASCII letters only, independent of the locale; bytes of multi-byte characters must match
// exactly.
char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Greedy matching that backtracks to the latest star alone, without recursion. For "a*b" against
// "aXbb", the star first takes nothing, then "X"; 'b' matches but one character is left over, so
// the star grows to "Xb" and the last 'b' completes the match.
bool globMatch(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || foldCase(p[pi]) == foldCase(n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      // Let the star swallow one more character and retry the pattern just behind it.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Expects the result of lstat(), so that links are still visible. A link to a folder yields 0x410,
// a dangling link 0x400, and a regular file of mode 0444 yields 0x21.
uint32_t attributesOf(const struct stat& st, const std::filesystem::path& host) {
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    uint32_t attrs = kAttrReparsePoint;
    if (::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs |= kAttrDirectory;
    return attrs;
  }
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  return (st.st_mode & S_IWUSR) != 0 ? kAttrArchive : (kAttrArchive | kAttrReadOnly);
}

// nftw() passes no user argument to its callback, so the group and the resulting error travel
// through these variables. Being thread-local, they keep grants on different threads apart.
thread_local gid_t g_grantGroup = static_cast<gid_t>(-1);
thread_local uint32_t g_grantError = 0;

// Called by nftw() for each object of the tree; a nonzero return ends the walk with the reason in
// g_grantError. A file of mode 0644 becomes 0664, an executable 0755 becomes 0775, and a folder
// 0755 becomes 02775.
int grantOne(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;  // links are never followed or changed
  if (g_grantGroup != static_cast<gid_t>(-1) && ::lchown(path, static_cast<uid_t>(-1), g_grantGroup) != 0) {
    g_grantError = winErrorFromErrno(errno);
    return 1;
  }
  // The mode comes from before the lchown(), which can clear set-id bits on executables; the
  // chmod() below puts them back, so it has to come second.
  mode_t mode = st->st_mode & 07777;
  if (S_ISDIR(st->st_mode)) {
    mode |= S_IRWXG | S_ISGID;
  } else {
    mode |= S_IRGRP | S_IWGRP;
    if ((mode & S_IXUSR) != 0) mode |= S_IXGRP;
  }
  if (::chmod(path, mode) != 0) {
    g_grantError = winErrorFromErrno(errno);
    return 1;
  }
  return 0;
}

}  // namespace

uint32_t getFileAttributes(std::string_view path) {
  auto host = mapped(path);
  if (!host) return kInvalidFileAttributes;
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0) {
    setLastError(pathError(*host, errno));
    return kInvalidFileAttributes;
  }
  return attributesOf(st, *host);
}

namespace {

// Read-only on a file clears all three write bits, but the way back sets the owner's alone: 0664
// becomes 0444 and then 0644. A folder never loses its write permission here, even when
// kAttrReadOnly is passed.
bool setHostAttributes(const std::filesystem::path& host, uint32_t attributes) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return fail(pathError(host, errno));
  // chmod() would follow the link and change its target, so links are left as they are and count
  // as success.
  if (S_ISLNK(st.st_mode)) return true;
  mode_t mode = st.st_mode & 07777;
  if ((attributes & kAttrReadOnly) != 0 && !S_ISDIR(st.st_mode)) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode |= S_IWUSR;
  }
  if (::chmod(host.c_str(), mode) != 0) return fail(winErrorFromErrno(errno));
  return true;
}

}  // namespace

bool setFileAttributes(std::string_view path, uint32_t attributes) {
  auto host = mapped(path);
  return host && setHostAttributes(*host, attributes);
}

bool setFileAttributes(const FindEntry& found, uint32_t attributes) {
  // A FindEntry that findFiles() did not fill has no host path.
  if (found.host.empty()) return fail(kErrorFileNotFound);
  return setHostAttributes(found.host, attributes);
}

WinFile::~WinFile() { close(); }

WinFile::WinFile(WinFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

WinFile& WinFile::operator=(WinFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, which also withdraws its share marks.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool WinFile::open(std::string_view path, uint32_t access, uint32_t share, Disposition disposition,
                   unsigned mode) {
  // The old file is given up before the new path is even mapped, so after a failed open the object
  // is closed.
  close();
  auto host = mapped(path);
  if (!host) return false;
  return openHost(*host, access, share, disposition, mode);
}

bool WinFile::openHost(const std::filesystem::path& hostPath, uint32_t access, uint32_t share,
                       Disposition disposition, unsigned mode) {
  close();
  const std::filesystem::path* host = &hostPath;
  // Write access opens O_RDWR rather than O_WRONLY because setting the marks needs a readable
  // descriptor. O_CLOEXEC keeps an executed program from inheriting the descriptor and with it the
  // marks.
  int flags = O_CLOEXEC | O_NOFOLLOW | ((access & (kAccessWrite | kAccessDelete)) != 0 ? O_RDWR : O_RDONLY);
  // O_TRUNC is deliberately absent: it would empty the file before the share check could refuse
  // the open. Truncation follows below, once the marks are set.
  switch (disposition) {
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::CreateAlways:
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    case Disposition::OpenExisting:
    case Disposition::TruncateExisting: break;
  }
  int fd = ::open(host->c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return fail(pathError(*host, errno));
  struct stat st {};
  // A folder can be opened read-only, so the type is tested on the descriptor, where the name can
  // no longer change what is examined.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(kErrorAccessDenied);
  }
  // The marks are checked and set by one opener at a time; an opener
  // stopped in between holds the others no longer than the bound.
  auto turn = [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
  // Without this turn two openers could both find no conflict and then both set incompatible
  // marks. The attempt is non-blocking, so the wait is bounded by takeLockWithin().
  if (const int err = takeLockWithin(kLockWaitBound, turn)) {
    ::close(fd);
    return fail(winErrorFromErrno(err));
  }
  bool ok = shareCompatible(fd, access, share);
  if (ok) markHandle(fd, access, share);
  ::flock(fd, LOCK_UN);
  if (!ok) {
    ::close(fd);
    return fail(kErrorSharingViolation);
  }
  if ((disposition == Disposition::CreateAlways || disposition == Disposition::TruncateExisting) &&
      ::ftruncate(fd, 0) != 0) {
    // close() may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return fail(winErrorFromErrno(err));
  }
  fd_ = fd;
  setLastError(0);
  return true;
}

void WinFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WinFile::write(const void* data, size_t size) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until nothing remains. On failure, bytes already written stay in the file.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(winErrorFromErrno(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Fewer bytes than asked for means end of file, since short reads are continued; 0 for a nonzero
// size therefore means nothing is left.
std::optional<size_t> WinFile::read(void* data, size_t size) {
  if (fd_ < 0) {
    setLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  size_t done = 0;
  char* p = static_cast<char*>(data);
  while (done < size) {
    ssize_t n = ::read(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastError(winErrorFromErrno(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool WinFile::seekToEnd() {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  if (::lseek(fd_, 0, SEEK_END) < 0) return fail(winErrorFromErrno(errno));
  return true;
}

std::optional<uint64_t> WinFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    setLastError(fd_ < 0 ? kErrorInvalidHandle : winErrorFromErrno(errno));
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

bool WinFile::flush() {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  // fsync() gives EINVAL for a file that does not support syncing, which is accepted as success.
  if (::fsync(fd_) != 0 && errno != EINVAL) return fail(winErrorFromErrno(errno));
  return true;
}

bool WinFile::setMode(unsigned mode) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(winErrorFromErrno(errno));
  return true;
}

// Uses a byte of its own behind the six share markers, so it affects neither them nor reads and
// writes of the content. An exclusive lock needs a handle opened with write or delete access,
// because F_WRLCK requires a writable descriptor.
bool WinFile::lock(bool exclusive, std::chrono::milliseconds bound) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kWholeFileLock;
  fl.l_len = 1;
  const int err = takeLockWithin(bound, [&] { return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0 ? 0 : errno; });
  return err == 0 || fail(winErrorFromErrno(err));
}

// Checks through the handle's own descriptor, so its own refusal to share deletion does not count.
bool WinFile::othersDenyDeletion() const { return fd_ >= 0 && othersHold(fd_, kMarkBase + 3 + 2); }

bool WinFile::status(struct stat& st) const {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  return ::fstat(fd_, &st) == 0 || fail(winErrorFromErrno(errno));
}

bool WinFile::writeAt(uint64_t offset, const void* data, size_t size) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite() leaves the file position alone, so the offset has to be advanced by hand after a
    // partial write.
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(winErrorFromErrno(errno));
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WinFile::truncate(uint64_t size) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(winErrorFromErrno(errno));
  return true;
}

bool WinFile::reserve(uint64_t size) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  // fallocate() rejects a length of 0.
  if (size == 0) return true;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
  return fail(winErrorFromErrno(errno));
}

bool copyFile(std::string_view source, std::string_view target, bool failIfExists) {
  WinFile in;
  // Not sharing write access keeps the source from changing through other WinFile handles during
  // the copy. It also stops a copy onto itself: opening the same file for writing meets this
  // handle's mark and fails before the truncation.
  if (!in.open(source, kAccessRead, kShareRead | kShareDelete, Disposition::OpenExisting)) return false;
  auto srcHost = mapped(source);
  struct stat st {};
  if (!srcHost || ::stat(srcHost->c_str(), &st) != 0) return fail(kErrorFileNotFound);
  WinFile out;
  if (!out.open(target, kAccessWrite, kShareNone,
                failIfExists ? Disposition::CreateNew : Disposition::CreateAlways, st.st_mode & 0777)) {
    return false;
  }
  char buf[65536];
  for (;;) {
    auto n = in.read(buf, sizeof buf);
    bool ok = n.has_value() && (*n == 0 || out.write(buf, *n));
    if (!ok) {
      // The error is saved because the cleanup may replace it. The partial target is removed,
      // including one that existed before, whose old content was already truncated.
      uint32_t err = lastError();
      out.close();
      if (auto dst = mapped(target)) ::unlink(dst->c_str());
      return fail(err);
    }
    if (*n == 0) break;
  }
  // The mode given to open() applies only to a newly created file and is reduced by the umask, so
  // the permission bits are set again here.
  out.setMode(st.st_mode & 0777);
  setLastError(0);
  return true;
}

bool moveFile(std::string_view source, std::string_view target) {
  auto src = mapped(source);
  auto dst = mapped(target);
  if (!src || !dst) return false;
  struct stat st {};
  if (::lstat(src->c_str(), &st) != 0) return fail(pathError(*src, errno));
  // rename() knows nothing of the marks, so they are checked by hand. Folders and links carry
  // none.
  if (S_ISREG(st.st_mode) && deletionDenied(*src)) return fail(kErrorSharingViolation);
  // RENAME_NOREPLACE makes the kernel test for an existing target and rename in one step; a
  // separate test could be overtaken by another process.
  if (::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(kErrorAlreadyExists);
    // The source was found above, so ENOENT here normally points to the target's folder.
    return fail(pathError(*dst, errno));
  }
  return true;
}

bool replaceFile(std::string_view source, std::string_view target) {
  auto src = mapped(source);
  auto dst = mapped(target);
  if (!src || !dst) return false;
  struct stat st {};
  if (::lstat(src->c_str(), &st) != 0) return fail(pathError(*src, errno));
  if (S_ISREG(st.st_mode) && deletionDenied(*src)) return fail(kErrorSharingViolation);
  // A missing target is fine. An existing regular file must allow deletion, because the rename
  // takes its name away.
  if (::lstat(dst->c_str(), &st) == 0 && S_ISREG(st.st_mode) && deletionDenied(*dst)) {
    return fail(kErrorSharingViolation);
  }
  if (::rename(src->c_str(), dst->c_str()) != 0) return fail(pathError(*dst, errno));
  return true;
}

namespace {

bool deleteHostFile(const std::filesystem::path& host) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return fail(pathError(host, errno));
  if (S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied);
  if (S_ISREG(st.st_mode)) {
    // unlink() depends on the folder's permissions, not the file's, so a read-only file has to be
    // refused explicitly.
    if ((st.st_mode & S_IWUSR) == 0) return fail(kErrorAccessDenied);
    if (deletionDenied(host)) return fail(kErrorSharingViolation);
  }
  if (::unlink(host.c_str()) != 0) return fail(pathError(host, errno));
  return true;
}

}  // namespace

bool deleteFile(std::string_view path) {
  auto host = mapped(path);
  return host && deleteHostFile(*host);
}

bool deleteFile(const FindEntry& found) {
  if (found.host.empty()) return fail(kErrorFileNotFound);
  return deleteHostFile(found.host);
}

bool createDirectory(std::string_view path, unsigned mode) {
  // The limit applies to the path as passed in, before mapping: 247 characters are accepted, 248
  // are not.
  if (path.size() >= kMaxDirectoryPath) return fail(kErrorFilenameExcedRange);
  auto host = mapped(path);
  if (!host) return false;
  if (::mkdir(host->c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return fail(kErrorAlreadyExists);
    if (errno == ENOENT || errno == ENOTDIR) return fail(kErrorPathNotFound);
    return fail(winErrorFromErrno(errno));
  }
  return true;
}

bool removeDirectory(std::string_view path) {
  // A drive's root is never removed, as on the original platform.
  std::string canonical = PathCanonicalize(path);
  // "C:" and "C:\" have 2 and 3 characters; a longer path with a drive names something below the
  // root.
  if (PathGetDriveNumber(canonical) >= 0 && canonical.size() <= 3) return fail(kErrorAccessDenied);
  auto host = mapped(path);
  if (!host) return false;
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0) return fail(pathError(*host, errno));
  // rmdir() does not remove links, so a link to a folder is unlinked and the folder stays. A link
  // to a file or to nothing is not a directory.
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(host->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return fail(kErrorDirectoryInvalid);
    }
    if (::unlink(host->c_str()) != 0) return fail(winErrorFromErrno(errno));
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return fail(kErrorDirectoryInvalid);
  if (::rmdir(host->c_str()) != 0) {
    // POSIX allows either error for a folder that still has entries.
    if (errno == ENOTEMPTY || errno == EEXIST) return fail(kErrorDirNotEmpty);
    return fail(winErrorFromErrno(errno));
  }
  return true;
}

bool createPrivateDirectory(std::string_view path) {
  if (path.size() >= kMaxDirectoryPath) return fail(kErrorFilenameExcedRange);
  auto host = mapped(path);
  if (!host) return false;
  if (::mkdir(host->c_str(), 0700) != 0) {
    if (errno == EEXIST) return fail(kErrorAlreadyExists);
    if (errno == ENOENT) return fail(kErrorPathNotFound);
    return fail(winErrorFromErrno(errno));
  }
  // The umask can strip owner bits from mkdir()'s mode: with 0300, the folder would start as 0400.
  if (::chmod(host->c_str(), 0700) != 0) return fail(winErrorFromErrno(errno));
  // Looks at the path again without following links, so success means that a real folder of this
  // user stands there.
  return isPrivateDirectory(path) || fail(kErrorAccessDenied);
}

bool isPrivateDirectory(std::string_view path) {
  auto host = mapped(path);
  if (!host) return false;
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0) return false;
  // The mask 077 covers group and others: 0700 passes, while 0750 leaves 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

uint32_t readAccessList(std::string_view path, AccessList& list) {
  auto host = mapped(path);
  if (!host) return lastError();
  struct stat st {};
  if (::lstat(host->c_str(), &st) != 0) return pathError(*host, errno);
  list.mode = st.st_mode & 07777;
  list.group = st.st_gid;
  list.directory = S_ISDIR(st.st_mode);
  return 0;
}

// Changes the list in memory only. A folder of mode 0700 becomes 02770, a file of 0600 becomes
// 0660.
uint32_t mergeAuthenticatedUsersEntry(AccessList& list) {
  struct group grp {};
  struct group* found = nullptr;
  char buf[4096];
  int err = ::getgrnam_r("users", &grp, buf, sizeof buf, &found);
  // getgrnam_r() returns its error instead of setting errno. An unknown group is normally 0 with a
  // null result, but may also be ENOENT or ESRCH; these fall through to keeping the object's own
  // group.
  if (err != 0 && err != ENOENT && err != ESRCH) return winErrorFromErrno(err);
  list.grantGroup = found != nullptr ? found->gr_gid : ~0u;
  list.mode |= list.directory ? (S_IRWXG | S_ISGID) : (S_IRGRP | S_IWGRP);
  return 0;
}

// Passes on just the group: grantOne() widens each object's own mode instead of copying list.mode.
// With ~0u, ownership is left alone.
uint32_t writeAccessList(std::string_view path, const AccessList& list) {
  auto host = mapped(path);
  if (!host) return lastError();
  g_grantGroup = list.grantGroup == ~0u ? static_cast<gid_t>(-1) : static_cast<gid_t>(list.grantGroup);
  g_grantError = 0;
  // FTW_PHYS reports links as links instead of walking through them. If no callback recorded an
  // error, nftw() itself failed and errno holds the reason.
  if (::nftw(host->c_str(), grantOne, 16, FTW_PHYS) != 0 && g_grantError == 0) {
    g_grantError = winErrorFromErrno(errno);
  }
  return g_grantError;
}

uint32_t grantAuthenticatedUsersAccess(std::string_view path) {
  AccessList list;
  if (uint32_t err = readAccessList(path, list)) return err;
  if (uint32_t err = mergeAuthenticatedUsersEntry(list)) return err;
  return writeAccessList(path, list);
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // Taken literally, "*.*" would demand a dot and miss "README". The exception covers exactly this
  // pattern; "a*.*" still needs a dot.
  if (pattern == "*.*") pattern = "*";
  return globMatch(pattern, name);
}

std::optional<std::vector<FindEntry>> findFiles(std::string_view pattern) {
  // "C:\logs\*.txt" splits into the folder "C:\logs\" and the name pattern "*.txt"; wildcards work
  // in the last element only. A pattern without a separator is refused.
  size_t cut = pattern.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    setLastError(kErrorInvalidName);
    return std::nullopt;
  }
  std::string folder(pattern.substr(0, cut + 1));
  std::string_view namePattern = pattern.substr(cut + 1);
  auto host = mapped(folder);
  if (!host) return std::nullopt;
  DIR* d = ::opendir(host->c_str());
  if (d == nullptr) {
    setLastError(errno == EACCES ? kErrorAccessDenied : kErrorPathNotFound);
    return std::nullopt;
  }
  std::vector<FindEntry> out;
  bool driveRootFolder = folder.size() <= 3;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    bool dots = name == "." || name == "..";
    if (dots && driveRootFolder) continue;
    if (!wildcardMatch(namePattern, name)) continue;
    struct stat st {};
    std::filesystem::path entry = *host / name;
    // An entry that can't be examined, for instance because it was deleted since readdir()
    // returned it, is skipped.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    out.push_back({name, attributesOf(st, entry), entry});
  }
  ::closedir(d);
  // readdir() returns entries in no particular order, so they are sorted by name without regard to
  // ASCII case.
  std::sort(out.begin(), out.end(), [](const FindEntry& a, const FindEntry& b) {
    std::string la = a.name, lb = b.name;
    std::transform(la.begin(), la.end(), la.begin(), foldCase);
    std::transform(lb.begin(), lb.end(), lb.begin(), foldCase);
    return la < lb;
  });
  // An empty result is reported as an error, so a returned vector holds at least one entry.
  if (out.empty()) {
    setLastError(kErrorFileNotFound);
    return std::nullopt;
  }
  return out;
}

}  // namespace zv::platform
