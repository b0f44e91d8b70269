// Mailslots: one-way datagram channels with a name, one reader (the server)
// and any number of writers. Stand-in: an AF_UNIX datagram socket at
// <runtime>/mailslot/<name>. The semantics kept from the original platform:
// - every write is one message and every read takes exactly one message;
// - a read with too small a buffer fails (kErrorInsufficientBuffer) and the
//   message stays for the next read;
// - a slot holds the messages its reader has not taken yet: a write to a
//   slot whose queue is full waits, up to a bound the writer gives, for the
//   reader to make room (the queue of the stand-in is the kernel's, which
//   is short), and fails only when the bound passes first;
// - opening a slot that has no live server fails at once.
// Names are accepted only as "\\.\mailslot\<name>" with a name of letters,
// digits, '_', '-' and '.', which compares without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace zv::platform {

constexpr uint32_t kMailslotNoMessage = 0xFFFFFFFFu;
constexpr long kErrorSemTimeout = 121;          // a read found no message in time
constexpr long kErrorFilenameTooLong = 206;     // the mapped path does not fit a socket address
constexpr long kErrorNoSystemResources = 1450;  // the slot is full

// The socket path that stands for `name`, or nullopt for a name that is not
// of the accepted form (or too long to be reached through a socket address;
// a long runtime folder is reached through a handle of it).
std::optional<std::filesystem::path> mailslotPath(std::string_view name);

class MailslotServer {
 public:
  MailslotServer() = default;
  MailslotServer(const MailslotServer&) = delete;
  MailslotServer& operator=(const MailslotServer&) = delete;
  ~MailslotServer() { close(); }

  // Creates the slot with the file mode `mode` (0600: owner only) and the
  // read time-out in ms (kInfinite from sync.h: no limit). Fails with
  // kErrorAlreadyExists while another live server holds the name, with
  // kErrorInvalidName for a name of another form; a slot left behind by a
  // server that died is taken over.
  long create(std::string_view name, unsigned mode, uint32_t readTimeoutMs);
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Without waiting: the size of the next message (kMailslotNoMessage when
  // none waits) and whether messages wait (0 or 1; the stand-in cannot
  // count beyond the first).
  long info(uint32_t* nextSize, uint32_t* waiting) const;

  // Waits up to the read time-out for a message and reads it into `buf`.
  // `senderUid` (optional) receives the writer's user id.
  long read(void* buf, size_t size, size_t* got, uid_t* senderUid = nullptr) const;

 private:
  int fd_ = -1;
  uint32_t timeoutMs_ = 0;
  std::filesystem::path path_;
  ino_t inode_ = 0;
};

class MailslotClient {
 public:
  MailslotClient() = default;
  MailslotClient(const MailslotClient&) = delete;
  MailslotClient& operator=(const MailslotClient&) = delete;
  ~MailslotClient() { close(); }

  // kErrorFileNotFound when no live server holds the name.
  long open(std::string_view name);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  // One message. While the slot is full the write waits for room at most
  // `waitMs` milliseconds (0: not at all); kErrorNoSystemResources when the
  // slot is still full then or the message is larger than a slot takes,
  // kErrorFileNotFound when the server has gone.
  long write(const void* data, size_t size, uint32_t waitMs = 0) const;

 private:
  int fd_ = -1;
};

}  // namespace zv::platform
