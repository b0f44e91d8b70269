#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/mailslot.h"
#include "platform/sync.h"
#include "platform/win_error.h"

using namespace zv::platform;

namespace {
const char* kSlot = "\\\\.\\mailslot\\zv_test_slot";
}

TEST(Mailslot, NamesOnlyOfTheMailslotForm) {
  EXPECT_TRUE(mailslotPath("\\\\.\\mailslot\\zelvorn_out"));
  EXPECT_TRUE(mailslotPath("\\\\.\\MAILSLOT\\Zelvorn_In-1234"));
  EXPECT_EQ(mailslotPath("\\\\.\\mailslot\\ABC")->filename(), "abc");
  for (const char* bad : {"zelvorn_out", "\\\\.\\mailslot\\", "\\\\.\\mailslot\\..",
                          "\\\\.\\mailslot\\a/b", "\\\\.\\mailslot\\..\\x",
                          "\\\\host\\mailslot\\x", "\\\\.\\mailslot\\a b",
                          "\\\\.\\pipe\\x"}) {
    EXPECT_FALSE(mailslotPath(bad)) << bad;
  }
  EXPECT_FALSE(mailslotPath(std::string("\\\\.\\mailslot\\") + std::string(101, 'a')));
}

TEST(Mailslot, OneMessagePerReadAndTooSmallKeepsIt) {
  MailslotServer s;
  ASSERT_EQ(s.create(kSlot, 0600, 100), 0);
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
  EXPECT_EQ(waiting, 1u);
  char buf[16] = {};
  size_t got = 0;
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
  s.close();
  EXPECT_FALSE(std::filesystem::exists(*mailslotPath(kSlot)));
  EXPECT_EQ(second.create(kSlot, 0600, 0), 0);
}

TEST(Mailslot, SlotLeftByADeadServerIsTakenOver) {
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
  for (; sent < 100000; ++sent) {
    rc = c.write(big.data(), big.size());
    if (rc != 0) break;
  }
  EXPECT_EQ(rc, kErrorNoSystemResources);  // full: the write failed at once
  s.close();
  EXPECT_EQ(c.write("x", 1), kErrorFileNotFound);
}
