/*
 * Carries messages between processes over Unix datagram sockets that are reached by Windows-style
 * mailslot names. mailslotPath turns a name into a socket file in the runtime folder; the server
 * binds it and reads, the client connects to it and sends. One datagram is one message, so
 * boundaries are kept and nothing is delivered in part. SlotAddress and serverAlive help both with
 * overlong paths and with files that outlived their server. Failures come back as Windows error
 * numbers.
 */
#include "platform/mailslot.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/sync.h"
#include "platform/win_error.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

// Must stay in lower case: prefixMatches lowers only the caller's characters before comparing.
constexpr std::string_view kPrefix = "\\\\.\\mailslot\\";
constexpr size_t kMaxNameLength = 100;
constexpr int kBufferBytes = 4 * 1024 * 1024;

bool prefixMatches(std::string_view name) {
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

// The name becomes a file name, so '/' is not in the allowed set and a leading dot is refused,
// which rules out "." and "..". The slot therefore stays directly inside the mailslot folder.
bool validSlotName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameLength || s[0] == '.') return false;
  for (char c : s) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The longest "/proc/self/fd/<handle>/" that reaches a slot's folder (see
// SlotAddress).
constexpr size_t kFolderHandlePrefixMax = sizeof("/proc/self/fd/2147483647/") - 1;
// 108 bytes on Linux, including the terminating zero, hence the strict comparisons against it. The
// handle prefix takes at most 25, so by that way a file name of up to 82 characters fits; a longer
// one needs a short folder path.
constexpr size_t kAddressRoom = sizeof(sockaddr_un::sun_path);

bool addressFits(const std::filesystem::path& path) {
  return path.native().size() < kAddressRoom ||
         kFolderHandlePrefixMax + path.filename().native().size() < kAddressRoom;
}

// The socket address of a slot file. A path longer than a socket address
// takes (a long ZELVORN_ROOT, under a long TMPDIR say) is reached through a
// handle of its folder as /proc/self/fd/<handle>/<file>, which names the
// same file; the handle lives as long as the address.
class SlotAddress {
 public:
  explicit SlotAddress(const std::filesystem::path& path) {
    addr_.sun_family = AF_UNIX;
    std::string s = path.native();
    if (s.size() >= kAddressRoom) {
      folder_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // ok_ stays false on this path and the next, and callers must check ok() before they use the
      // address.
      if (folder_ < 0) return;
      s = "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().native();
      if (s.size() >= kAddressRoom) return;
    }
    std::memcpy(addr_.sun_path, s.c_str(), s.size() + 1);
    ok_ = true;
  }
  SlotAddress(const SlotAddress&) = delete;
  SlotAddress& operator=(const SlotAddress&) = delete;
  ~SlotAddress() {
    if (folder_ >= 0) ::close(folder_);
  }

  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  static socklen_t size() { return sizeof(sockaddr_un); }

 private:
  sockaddr_un addr_{};
  int folder_ = -1;
  bool ok_ = false;
};

// To a caller, a missing socket file and one that nobody is bound to are the same thing: there is
// no such mailslot.
long errnoToError(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTCONN:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EAGAIN:
    case ENOBUFS:
    case EMSGSIZE:
      return kErrorNoSystemResources;
    default:
      return kErrorInvalidHandle;
  }
}

// True when a live server answers at `addr`.
bool serverAlive(const SlotAddress& addr) {
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: do not take the name over
  // Connecting a datagram socket sends nothing, so the probe does not disturb the server. Only a
  // refusal or a missing file counts as dead; an error such as EACCES leaves the name with its
  // owner.
  bool alive = ::connect(probe, addr.get(), addr.size()) == 0 ||
               (errno != ECONNREFUSED && errno != ENOENT);
  ::close(probe);
  return alive;
}

}  // namespace

std::optional<std::filesystem::path> mailslotPath(std::string_view name) {
  if (!prefixMatches(name)) return std::nullopt;
  std::string_view slot = name.substr(kPrefix.size());
  if (!validSlotName(slot)) return std::nullopt;
  std::string file(slot);
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::filesystem::path p = runtimeDir() / "mailslot" / file;
  if (!addressFits(p)) return std::nullopt;
  return p;
}

long MailslotServer::create(std::string_view name, unsigned mode, uint32_t readTimeoutMs) {
  close();
  // Checked here as well as in mailslotPath so that an empty result below can only mean that the
  // path is too long, which has its own error number.
  if (!prefixMatches(name) || !validSlotName(name.substr(kPrefix.size()))) return kErrorInvalidName;
  auto path = mailslotPath(name);
  if (!path) return kErrorFilenameTooLong;
  // The folder has to exist before SlotAddress is built, since a long path makes it open that
  // folder.
  if (!ensureDir(path->parent_path(), 0755)) return kErrorPathNotFound;
  SlotAddress addr(*path);
  if (!addr.ok()) return kErrorFilenameTooLong;

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorNoSystemResources;
  if (::bind(fd, addr.get(), addr.size()) != 0) {
    if (errno != EADDRINUSE || serverAlive(addr)) {
      ::close(fd);
      return kErrorAlreadyExists;
    }
    // A slot file left by a server that ended without removing it.
    ::unlink(path->c_str());
    if (::bind(fd, addr.get(), addr.size()) != 0) {
      ::close(fd);
      return kErrorAlreadyExists;
    }
  }
  // The socket starts out with the umask's mode; narrowing or widening it
  // right after bind leaves no window wider than asked for except that.
  ::chmod(path->c_str(), static_cast<mode_t>(mode));
  // Makes the kernel attach the sender's credentials to incoming messages; read() takes the
  // sender's uid from them.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  int rcv = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  struct stat st {};
  ::stat(path->c_str(), &st);
  fd_ = fd;
  timeoutMs_ = readTimeoutMs;
  path_ = *path;
  // Remembered so that close() can tell whether the file at the path is still the one bound here.
  inode_ = st.st_ino;
  return kErrorSuccess;
}

void MailslotServer::close() {
  if (fd_ < 0) return;
  struct stat st {};
  // If another server has meanwhile replaced the file, its inode differs and it is left alone.
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

long MailslotServer::info(uint32_t* nextSize, uint32_t* waiting) const {
  if (fd_ < 0) return kErrorInvalidHandle;
  // Peeking with no buffer leaves the message queued, and MSG_TRUNC makes the result its full
  // length. An empty message gives 0, while an empty queue gives EAGAIN.
  ssize_t n = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoToError(errno);
    if (nextSize != nullptr) *nextSize = kMailslotNoMessage;
    if (waiting != nullptr) *waiting = 0;
    return kErrorSuccess;
  }
  if (nextSize != nullptr) *nextSize = static_cast<uint32_t>(n);
  // Means at least one message; the queue is not counted.
  if (waiting != nullptr) *waiting = 1;
  return kErrorSuccess;
}

long MailslotServer::read(void* buf, size_t size, size_t* got, uid_t* senderUid) const {
  if (got != nullptr) *got = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  pollfd p{fd_, POLLIN, 0};
  // poll takes a negative timeout as "wait without end".
  int timeout = timeoutMs_ == kInfinite ? -1 : static_cast<int>(timeoutMs_);
  int r;
  do {
    r = ::poll(&p, 1, timeout);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return kErrorSemTimeout;
  if (r < 0) return errnoToError(errno);

  // The size is checked before the message is taken, because receiving into a short buffer would
  // cut it and lose the rest. With 100 bytes queued and room for 64, the call fails and the
  // message is still there for a larger buffer.
  ssize_t next = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  // Another reader can empty the queue between poll and this peek, which is reported like a
  // timeout.
  if (next < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kErrorSemTimeout : errnoToError(errno);
  if (static_cast<size_t>(next) > size) return kErrorInsufficientBuffer;

  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return errnoToError(errno);
  if (got != nullptr) *got = static_cast<size_t>(n);
  if (senderUid != nullptr) {
    *senderUid = static_cast<uid_t>(-1);
    // When no credentials are attached, the uid stays at the -1 set above, which is no real user.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        *senderUid = cred.uid;
      }
    }
  }
  return kErrorSuccess;
}

long MailslotClient::open(std::string_view name) {
  close();
  auto path = mailslotPath(name);
  if (!path) return kErrorInvalidName;
  SlotAddress addr(*path);
  if (!addr.ok()) return kErrorFileNotFound;  // no folder: no server either
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorNoSystemResources;
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    long e = errnoToError(errno);
    ::close(fd);
    return e;
  }
  int snd = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd));
  fd_ = fd;
  return kErrorSuccess;
}

void MailslotClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long MailslotClient::write(const void* data, size_t size, uint32_t waitMs) const {
  if (fd_ < 0) return kErrorInvalidHandle;
  // Fixed once, so interrupted calls and repeated tries share a single time limit. With waitMs 0 a
  // full queue fails after the first try.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<size_t>(n) != size) return kErrorNoSystemResources;
      return kErrorSuccess;
    }
    if (errno == EINTR) continue;
    // Only a full queue is worth waiting for; a message too large for any
    // slot or a server that has gone fail at once.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoToError(errno);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kErrorNoSystemResources;
    // A connected datagram socket turns writable when its reader takes a
    // message from the full queue (or goes away).
    pollfd p{fd_, POLLOUT, 0};
    // The remaining time was rounded down to whole milliseconds, so one is added to keep poll from
    // waking just short of the deadline. Writable is only a hint, as another sender may fill the
    // queue first, so the loop goes back to send.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return errnoToError(errno);
  }
}

}  // namespace zv::platform
