#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "platform/win_error.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

TEST(NamedMutex, ExistsWhileAHandleIsOpen) {
  EXPECT_FALSE(NamedMutex::exists("Zv-Test-Mutex"));
  NamedMutex a;
  EXPECT_EQ(a.open("Zv-Test-Mutex"), kErrorFileNotFound);
  ASSERT_EQ(a.createOrOpen("Zv-Test-Mutex"), 0);
  EXPECT_TRUE(NamedMutex::exists("Zv-Test-Mutex"));
  NamedMutex b;
  ASSERT_EQ(b.open("Zv-Test-Mutex"), 0);
  a.close();
  EXPECT_TRUE(NamedMutex::exists("Zv-Test-Mutex"));
  b.close();
  EXPECT_FALSE(NamedMutex::exists("Zv-Test-Mutex"));
  EXPECT_EQ(a.createOrOpen("../escape"), kErrorInvalidName);
}

TEST(NamedMutex, VanishesWhenItsHolderDiesAndIsNotInherited) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    NamedMutex m;
    m.createOrOpen("Zv-Test-Dies");
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(NamedMutex::exists("Zv-Test-Dies"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(zv::test::waitUntil([] { return !NamedMutex::exists("Zv-Test-Dies"); }));

  // A program started by a holder does not keep the name alive.
  NamedMutex m;
  ASSERT_EQ(m.createOrOpen("Zv-Test-Exec"), 0);
  // The write end closes on exec, so end of file on the read end says the
  // child has reached exec, however slow the machine is.
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(execed[1]);
  m.close();
  ASSERT_EQ(::read(execed[0], &c, 1), 0);
  ::close(execed[0]);
  // End of file says only that exec has begun: the kernel lets go of the
  // files it closes there in an order of its own, the pipe's perhaps before
  // the mutex's. The child lives on far beyond the wait, so a copy it had
  // inherited would keep the name all along.
  EXPECT_TRUE(zv::test::waitUntil([] { return !NamedMutex::exists("Zv-Test-Exec"); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}
