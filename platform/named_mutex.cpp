/*
 * Represents a named mutex as a lock on a file: createOrOpen keeps a shared lock through its
 * descriptor, and exists probes for a lock that would conflict. The file stays behind after close,
 * so its presence alone proves nothing.
 */
#include "platform/named_mutex.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

#include "platform/win_error.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

std::optional<std::filesystem::path> mutexPath(std::string_view name) {
  // Barring a leading dot excludes "." and "..", and the loop bars slashes, so the path stays
  // directly inside the mutex folder.
  if (name.empty() || name.size() > 200 || name[0] == '.') return std::nullopt;
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return runtimeDir() / "mutex" / std::string(name);
}

bool takeSharedLock(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  // This kind of lock belongs to the open file, not the process, so when exists closes its own
  // descriptor the lock held here survives.
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether some open file description holds a lock on the file behind `fd`.
bool lockedByAnyone(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Only a query, nothing is locked. It asks for a write lock because a read lock would not
  // conflict with the shared ones.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

long NamedMutex::createOrOpen(std::string_view name) {
  close();
  auto path = mutexPath(name);
  if (!path) return kErrorInvalidName;
  if (!ensureDir(path->parent_path(), 0755)) return kErrorPathNotFound;
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Reading is enough for a shared lock, so a file this user may not write still serves.
  if (fd < 0) fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? kErrorAccessDenied : kErrorPathNotFound;
  if (!takeSharedLock(fd)) {
    ::close(fd);
    return kErrorAccessDenied;
  }
  fd_ = fd;
  return kErrorSuccess;
}

long NamedMutex::open(std::string_view name) {
  close();
  if (!exists(name)) return kErrorFileNotFound;
  return createOrOpen(name);
}

void NamedMutex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool NamedMutex::exists(std::string_view name) {
  auto path = mutexPath(name);
  if (!path) return false;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = lockedByAnyone(fd);
  ::close(fd);
  return held;
}

}  // namespace zv::platform
