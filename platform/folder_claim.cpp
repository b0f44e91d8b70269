#include "platform/folder_claim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <unistd.h>

#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"

namespace zv::platform {

namespace {

// The folder's name as Windows compares it.
std::string comparableName(std::string_view winPath) {
  std::string name(winPath);
  std::replace(name.begin(), name.end(), '/', '\\');
  name = PathCanonicalize(name);
  while (name.size() > 3 && name.back() == '\\') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// FNV-1a, 64 bits: the same name gives the same file in every program.
std::string digest(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The claims this process holds: the folder's comparable name and the
// claim's descriptor.
struct HeldClaims {
  std::mutex lock;
  std::vector<std::pair<std::string, int>> claims;
};

// Never destroyed: claims held by static objects are released at exit,
// after function-local statics made later are gone.
HeldClaims& heldClaims() {
  static HeldClaims* held = new HeldClaims;
  return *held;
}

void forget(int fd) {
  HeldClaims& h = heldClaims();
  std::lock_guard<std::mutex> guard(h.lock);
  h.claims.erase(std::remove_if(h.claims.begin(), h.claims.end(), [&](const auto& c) { return c.second == fd; }),
                 h.claims.end());
}

}  // namespace

int claimDescriptorForProgram(std::string_view winProgram) {
  std::string program = comparableName(winProgram);
  HeldClaims& h = heldClaims();
  std::lock_guard<std::mutex> guard(h.lock);
  for (const auto& [name, fd] : h.claims) {
    if (name.empty()) continue;
    std::string prefix = name.back() == '\\' ? name : name + '\\';
    if (program.size() > prefix.size() && program.compare(0, prefix.size(), prefix) == 0) {
      // Above the standard descriptors, so that the child's own numbering
      // never meets it.
      return ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    }
  }
  return -1;
}

uint32_t FolderClaim::claim(std::string_view winPath) {
  std::string name = comparableName(winPath);
  std::filesystem::path file = runtimeDir() / "folder-claim" / digest(name);
  if (held() && file == file_) return kErrorSuccess;
  release();
  if (!ensureDir(file.parent_path(), 0755)) return winErrorFromErrno(errno);
  // Opened for reading only: a claim needs no right to change the file, so
  // every user's setup can test it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return winErrorFromErrno(errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? kErrorSharingViolation : winErrorFromErrno(err);
  }
  fd_ = fd;
  file_ = std::move(file);
  HeldClaims& h = heldClaims();
  std::lock_guard<std::mutex> guard(h.lock);
  h.claims.emplace_back(std::move(name), fd);
  return kErrorSuccess;
}

void FolderClaim::release() {
  if (fd_ >= 0) {
    forget(fd_);
    ::close(fd_);
  }
  fd_ = -1;
  file_.clear();
}

}  // namespace zv::platform
