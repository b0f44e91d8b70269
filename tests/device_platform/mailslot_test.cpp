/*
 * Drives a mailslot server and client through real slots on disk: name checks, message boundaries,
 * ownership of a name, full queues and long root paths. A server creates the slot, a client opens
 * it by the same name, and results come back as error codes with 0 for success. Several tests
 * share kSlot, so a server still alive from one test would make the next create fail with
 * kErrorAlreadyExists.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/mailslot.h"
#include "platform/sync.h"
#include "platform/win_error.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

namespace {
const char* kSlot = "\\\\.\\mailslot\\zv_test_slot";
}

TEST(Mailslot, NamesOnlyOfTheMailslotForm) {
  EXPECT_TRUE(mailslotPath("\\\\.\\mailslot\\zelvorn_out"));
  EXPECT_TRUE(mailslotPath("\\\\.\\MAILSLOT\\Zelvorn_In-1234"));
  // The file name is folded to lower case, so ABC is stored as abc.
  EXPECT_EQ(mailslotPath("\\\\.\\mailslot\\ABC")->filename(), "abc");
  for (const char* bad : {"zelvorn_out", "\\\\.\\mailslot\\", "\\\\.\\mailslot\\..",
                          "\\\\.\\mailslot\\a/b", "\\\\.\\mailslot\\..\\x",
                          "\\\\host\\mailslot\\x", "\\\\.\\mailslot\\a b",
                          "\\\\.\\pipe\\x"}) {
    EXPECT_FALSE(mailslotPath(bad)) << bad;
  }
  // Every letter here is acceptable, so the length of 101 alone gets the name refused.
  EXPECT_FALSE(mailslotPath(std::string("\\\\.\\mailslot\\") + std::string(101, 'a')));
}

TEST(Mailslot, OneMessagePerReadAndTooSmallKeepsIt) {
  MailslotServer s;
  ASSERT_EQ(s.create(kSlot, 0600, 100), 0);
  // Starting waiting at 7 shows that info itself writes the 0 expected below.
  uint32_t size = 0, waiting = 7;
  ASSERT_EQ(s.info(&size, &waiting), 0);
  EXPECT_EQ(size, kMailslotNoMessage);
  EXPECT_EQ(waiting, 0u);

  MailslotClient c;
  ASSERT_EQ(c.open(kSlot), 0);
  ASSERT_EQ(c.write("hello", 5), 0);
  ASSERT_EQ(c.write("", 0), 0);
  ASSERT_EQ(c.write("xy", 2), 0);

  ASSERT_EQ(s.info(&size, &waiting), 0);
  EXPECT_EQ(size, 5u);
  // Three messages are queued yet 1 is expected, so this value can't serve as a queue length.
  EXPECT_EQ(waiting, 1u);
  char buf[16] = {};
  size_t got = 0;
  // Four bytes can't hold the five of "hello"; the message stays queued and the next read returns
  // it whole.
  EXPECT_EQ(s.read(buf, 4, &got), kErrorInsufficientBuffer);
  uid_t uid = 0;
  ASSERT_EQ(s.read(buf, sizeof(buf), &got, &uid), 0);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(uid, ::getuid());
  ASSERT_EQ(s.info(&size, &waiting), 0);
  EXPECT_EQ(size, 0u);  // an empty message is a message
  EXPECT_EQ(waiting, 1u);
  ASSERT_EQ(s.read(buf, sizeof(buf), &got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(s.read(buf, sizeof(buf), &got), 0);
  EXPECT_EQ(std::string(buf, got), "xy");
  // An empty message returned 0 with got at 0, so only the return code tells it from an empty
  // queue.
  EXPECT_EQ(s.read(buf, sizeof(buf), &got), kErrorSemTimeout);
}

TEST(Mailslot, OwnerOnlyModeAndOneLiveServerPerName) {
  MailslotServer s;
  ASSERT_EQ(s.create(kSlot, 0600, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(mailslotPath(kSlot)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  MailslotServer second;
  EXPECT_EQ(second.create(kSlot, 0600, 0), kErrorAlreadyExists);
  // Closing removes the file and frees the name while s is still in scope.
  s.close();
  EXPECT_FALSE(std::filesystem::exists(*mailslotPath(kSlot)));
  EXPECT_EQ(second.create(kSlot, 0600, 0), 0);
}

TEST(Mailslot, SlotLeftByADeadServerIsTakenOver) {
  // The server has to die in another process: the kernel then drops its descriptors, but no
  // destructor runs to remove the file.
  pid_t pid = ::fork();
  if (pid == 0) {
    MailslotServer s;
    _exit(s.create(kSlot, 0600, 0) == 0 ? 0 : 1);  // _exit: no clean-up
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(*mailslotPath(kSlot)));
  MailslotClient c;
  // The file exists, yet open reports not found, because a file alone doesn't prove a live server.
  EXPECT_EQ(c.open(kSlot), kErrorFileNotFound);
  MailslotServer s;
  EXPECT_EQ(s.create(kSlot, 0600, 0), 0);
}

TEST(Mailslot, OpenFailsFastWithoutServerAndWritesNeverBlock) {
  MailslotClient c;
  EXPECT_EQ(c.open("\\\\.\\mailslot\\nobody_here"), kErrorFileNotFound);
  EXPECT_EQ(c.open("not a slot"), kErrorInvalidName);

  MailslotServer s;
  ASSERT_EQ(s.create(kSlot, 0600, 0), 0);
  ASSERT_EQ(c.open(kSlot), 0);
  std::vector<char> big(64 * 1024, 'x');
  long rc = 0;
  int sent = 0;
  // The cap keeps the loop finite: if no write ever failed, rc would stay 0 and the check below
  // would fail.
  for (; sent < 100000; ++sent) {
    rc = c.write(big.data(), big.size());
    if (rc != 0) break;
  }
  EXPECT_EQ(rc, kErrorNoSystemResources);  // full: the write failed at once
  s.close();
  EXPECT_EQ(c.write("x", 1), kErrorFileNotFound);
}

// A slot's queue holds what its reader has not taken yet: a writer that
// finds it full waits the bound it gives for room, and fails only when the
// bound passes first or the reader has gone.
TEST(Mailslot, AWriteToAFullSlotWaitsForRoom) {
  MailslotServer s;
  ASSERT_EQ(s.create(kSlot, 0600, 5000), 0);
  MailslotClient c;
  ASSERT_EQ(c.open(kSlot), 0);
  int queued = 0;
  while (c.write("queued", 6) == 0) ++queued;
  ASSERT_GT(queued, 0);
  EXPECT_EQ(c.write("late", 4, 50), kErrorNoSystemResources);  // nobody reads

  // Reads queued + 1 messages, the last being "late"; with 3 queued, i runs from 0 to 3.
  std::thread reader([&s, queued] {
    char buf[16];
    size_t got = 0;
    for (int i = 0; i <= queued; ++i) {
      if (s.read(buf, sizeof buf, &got) != 0) return;
    }
  });
  EXPECT_EQ(c.write("late", 4, 60000), 0);
  reader.join();

  // The reader is already joined, so nothing drains the queue while it fills again.
  while (c.write("queued", 6) == 0) {
  }
  std::thread closer([&s] { s.close(); });
  // The result is the same whether close runs before this write or while it waits.
  EXPECT_EQ(c.write("gone", 4, 60000), kErrorFileNotFound);
  closer.join();
}

// A ZELVORN_ROOT too long for a socket address (a long TMPDIR with blanks):
// slots are still created, found, refused twice and taken over when stale.
TEST(Mailslot, SlotsWorkBelowARootLongerThanASocketAddress) {
  // The 120 letters alone exceed the 108 bytes of a Linux sun_path.
  const std::string root = (zv::test::root() / (std::string(120, 'r') + " with blanks")).string();
  // Copied into a string because setenv may invalidate the pointer getenv returns.
  const std::string saved = std::getenv("ZELVORN_ROOT");
  ::setenv("ZELVORN_ROOT", root.c_str(), 1);
  const std::string slot = "\\\\.\\mailslot\\zelvorn_in-0123456789abcdef0123456789abcdef0123";
  MailslotClient c;
  EXPECT_EQ(c.open(slot), kErrorFileNotFound);
  {
    MailslotServer s;
    ASSERT_EQ(s.create(slot, 0600, 100), 0);
    // The slot file sits two directories below the root, hence three parent steps.
    EXPECT_EQ(mailslotPath(slot)->parent_path().parent_path().parent_path(), root);
    MailslotServer second;
    EXPECT_EQ(second.create(slot, 0600, 0), kErrorAlreadyExists);
    ASSERT_EQ(c.open(slot), 0);
    ASSERT_EQ(c.write("long", 4), 0);
    char buf[8] = {};
    size_t got = 0;
    ASSERT_EQ(s.read(buf, sizeof(buf), &got), 0);
    EXPECT_EQ(std::string(buf, got), "long");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    MailslotServer s;
    _exit(s.create(slot, 0600, 0) == 0 ? 0 : 1);  // leaves its file behind
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  MailslotServer again;
  EXPECT_EQ(again.create(slot, 0600, 0), 0);
  ::setenv("ZELVORN_ROOT", saved.c_str(), 1);
}
