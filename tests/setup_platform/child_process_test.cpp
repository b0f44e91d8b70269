/*
 * Checks how command lines are split and quoted, how child processes are started, waited for and
 * ended, and how running processes are found by name. splitCommandLine and quoteArgument are
 * tested as inverses, first on fixed rows and later on random texts. The process tests copy one
 * test child to the folders and names a case needs, start it with a command such as exit, sleep,
 * spawn or args, and judge it by exit code, last error or the file it wrote. Children that sleep
 * for 60 seconds are ended by the test that started them.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "platform/child_process.h"
#include "platform/folder_claim.h"
#include "platform/process_list.h"
#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

namespace {

// Puts the test child on drive C under `winPath`.
void installChild(const std::string& winPath) {
  auto host = *mapWindowsPath(winPath);
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::copy_file(ZV_TEST_CHILD, host, std::filesystem::copy_options::overwrite_existing);
}

std::string readWin(const std::string& winPath) {
  std::ifstream in(*mapWindowsPath(winPath));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(CommandLine, SplitByTheCRunTimeRules) {
  struct Row {
    const char* line;
    std::vector<std::string> args;
  };
  // Backslashes are special only in front of a quote: 2n of them give n and the quote opens or
  // closes, 2n+1 give n and a literal quote. So three backslashes and a quote give one backslash
  // and a quote, while the two in a\\b both stay. A doubled quote inside quotes gives one quote,
  // and an empty line still gives one empty argument.
  const Row rows[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"C:\\a\\b\\x.exe \"a b\"  c\t d", {"C:\\a\\b\\x.exe", "a b", "c", "d"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},
      {"p \"a\\\"\" b", {"p", "a\"", "b"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
      {"p \"\"", {"p", ""}},
      {"p \"unterminated x", {"p", "unterminated x"}},
      // A folder ending in a backslash before the closing quote swallows
      // the following argument: the reason quoteArgument doubles them.
      {"p APPDIR=\"C:\\G\\\" PDUAPI_INSTALLDIR=\"C:\\G\\\"", {"p", "APPDIR=C:\\G\" PDUAPI_INSTALLDIR=C:\\G\""}},
      {"", {""}},
  };
  for (const Row& r : rows) EXPECT_EQ(splitCommandLine(r.line), r.args) << r.line;
}

TEST(CommandLine, QuotingGivesEveryArgumentBack) {
  const std::vector<std::string> args = {
      "plain", "", "a b", "C:\\G\\", "C:\\G\\\\", "say \"hi\"", "back\\\\\"slash", "tab\there",
      "APPDIR=C:\\My Folder\\", "\\\\server\\share\\"};
  std::string line = "prog";
  for (const std::string& a : args) line.append(" ").append(quoteArgument(a));
  std::vector<std::string> expected = {"prog"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(splitCommandLine(line), expected);
  EXPECT_EQ(quoteArgument("plain"), "plain");
  // A backslash within the text stays single, but one that ends up before the closing quote is
  // doubled, as in the next check; otherwise it would escape that quote.
  EXPECT_EQ(quoteArgument("C:\\G\\ x"), "\"C:\\G\\ x\"");
  EXPECT_EQ(quoteArgument("C:\\My G\\"), "\"C:\\My G\\\\\"");
}

TEST(ChildProcess, RunsWithoutAShellAndKeepsFull32BitExitCodes) {
  installChild("C:\\Tools\\child.exe");
  // A POSIX exit status keeps only 8 bits, which would turn 256 into 0 and 1603 into 67.
  for (uint32_t code : {0u, 1u, 256u, 1603u, 3010u, 0xC0000005u}) {
    ChildProcess child;
    ASSERT_TRUE(child.start("C:\\Tools\\child.exe exit " + std::to_string(code)));
    EXPECT_EQ(child.wait(kInfinite), ChildProcess::WaitResult::Exited);
    EXPECT_EQ(child.exitCode(), code);
  }
  // Shell characters are ordinary text in an argument.
  ChildProcess child;
  // The path is found although its case differs from the installed name. A shell would run $(id)
  // and cut the line at ; and &, whereas here each piece arrives as one line of out.txt.
  ASSERT_TRUE(child.start("C:\\TOOLS\\CHILD.EXE args C:\\out.txt \"a b\" $(id) ; \"C:\\G\\\\\" x&y"));
  EXPECT_EQ(child.wait(kInfinite), ChildProcess::WaitResult::Exited);
  EXPECT_EQ(child.exitCode(), 0u);
  EXPECT_EQ(readWin("C:\\out.txt"), "a b\n$(id)\n;\nC:\\G\\\nx&y\n");
}

TEST(ChildProcess, StartFailuresTimeOutsAndTermination) {
  ChildProcess missing;
  // Cleared first, so the number checked below must have been set by start.
  setLastError(0);
  EXPECT_FALSE(missing.start("C:\\Tools\\none.exe"));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  ChildProcess relative;
  // A relative path with a folder in it is refused as a bad name and not resolved against the
  // current folder.
  EXPECT_FALSE(relative.start("Tools\\child.exe"));
  EXPECT_EQ(lastError(), kErrorInvalidName);

  installChild("C:\\Tools\\child.exe");
  ChildProcess child;
  ASSERT_TRUE(child.start("C:\\Tools\\child.exe sleep 60000 5"));
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.exitCode(), kStillActive);
  // A wait of 0 only polls: it reports TimedOut at once while the child runs.
  EXPECT_EQ(child.wait(0), ChildProcess::WaitResult::TimedOut);
  EXPECT_EQ(child.wait(50), ChildProcess::WaitResult::TimedOut);
  EXPECT_TRUE(child.terminate(0));
  EXPECT_EQ(child.wait(kInfinite), ChildProcess::WaitResult::Exited);
  // Left to itself the child would end with 5, so the 0 can only come from terminate.
  EXPECT_EQ(child.exitCode(), 0u) << "the code given to terminate";
  EXPECT_FALSE(child.terminate(1)) << "an ended process cannot be ended again";
}

TEST(ChildProcess, AProgramStartedFromAClaimedFolderHoldsTheClaimWhileItRuns) {
  installChild("C:\\Claimed\\sub\\run.exe");
  installChild("C:\\Claimed2\\run.exe");
  FolderClaim holder;
  FolderClaim probe;
  // A program from another folder (even one whose name begins alike) is not
  // given the claim.
  ASSERT_EQ(holder.claim("C:\\Claimed"), 0u);
  ChildProcess outside;
  ASSERT_TRUE(outside.start("C:\\Claimed2\\run.exe sleep 60000 0"));
  holder.release();
  // The outside child is still asleep here, so a successful claim proves that it was not handed
  // the holder's.
  EXPECT_EQ(probe.claim("C:\\Claimed"), 0u);
  probe.release();
  // One started from below the claimed folder holds it after its starter has
  // given it up, until it ends.
  ASSERT_EQ(holder.claim("c:/claimed\\"), 0u);
  ChildProcess inside;
  ASSERT_TRUE(inside.start("C:\\Claimed\\sub\\run.exe sleep 60000 0"));
  holder.release();
  EXPECT_EQ(probe.claim("C:\\Claimed"), kErrorSharingViolation);
  EXPECT_TRUE(inside.terminate(0));
  // The claim is free only when the process has really ended, so the wait must come before the
  // next probe.
  EXPECT_EQ(inside.wait(kInfinite), ChildProcess::WaitResult::Exited);
  EXPECT_EQ(probe.claim("C:\\Claimed"), 0u);
  EXPECT_TRUE(outside.terminate(0));
  outside.wait(kInfinite);
}

TEST(ChildProcess, BareNamesComeFromTheSystemFolderOnly) {
  // A program of that name next to the caller or in the current folder is
  // never used.
  installChild("C:\\Users\\t\\Downloads\\msiexec.exe");
  ChildProcess notThere;
  EXPECT_FALSE(notThere.start("msiexec.exe exit 3"));
  EXPECT_EQ(lastError(), kErrorFileNotFound);

  installChild(*getSpecialFolder(SpecialFolder::System) + "\\msiexec.exe");
  // The second line leaves out the extension, and the same program is found.
  for (const char* line : {"msiexec.exe exit 1605", "msiexec exit 1605"}) {
    ChildProcess child;
    ASSERT_TRUE(child.start(line)) << line;
    child.wait(kInfinite);
    EXPECT_EQ(child.exitCode(), 1605u) << line;
  }
}

TEST(ProcessList, FindsChildrenByProgramNameAndEndsThemWithACode) {
  installChild("C:\\Tools\\outer.exe");
  installChild("C:\\Windows\\system32\\msiexec.exe");
  ChildProcess outer;
  // outer starts msiexec.exe, which sleeps; outer itself ends with 7 later.
  ASSERT_TRUE(outer.start("C:\\Tools\\outer.exe spawn \"msiexec.exe sleep 60000 9\" 60000"));

  std::vector<ProcessEntry> snap;
  int msiexecPid = 0;
  // The grandchild takes a while to appear, so the snapshot is repeated up to 3000 times with 10
  // ms between, about 30 seconds in all.
  for (int i = 0; i < 3000 && msiexecPid == 0; ++i) {
    snap = processSnapshot();
    for (const ProcessEntry& p : snap) {
      // The tree check keeps out an msiexec.exe that some other run on the machine has started.
      if (p.exeName == "msiexec.exe" && isInProcessTree(snap, p.pid, ::getpid())) msiexecPid = p.pid;
    }
    if (msiexecPid == 0) usleep(10000);
  }
  ASSERT_NE(msiexecPid, 0);
  EXPECT_TRUE(isInProcessTree(snap, msiexecPid, outer.pid()));
  // The relation runs one way: a parent is not in the tree of its child.
  EXPECT_FALSE(isInProcessTree(snap, outer.pid(), msiexecPid));
  auto self = std::find_if(snap.begin(), snap.end(), [](const ProcessEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, snap.end());
  EXPECT_EQ(self->exeName, "setup_platform_tests");

  // Ended by its own id, since terminating outer alone is not shown to end what outer started.
  EXPECT_TRUE(terminateProcessById(msiexecPid, 0));
  EXPECT_TRUE(outer.terminate(1234));
  outer.wait(kInfinite);
  EXPECT_EQ(outer.exitCode(), 1234u);
  // To the POSIX kill call, 0 means the caller's whole process group, so this id has to be
  // refused.
  EXPECT_FALSE(terminateProcessById(0, 0));
}

TEST(CommandLine, RandomArgumentsSurviveQuotingAndSplitting) {
  // Texts made of the characters that matter to the rules: blanks, tabs,
  // quotes, backslashes and a few ordinary ones.
  const char alphabet[] = {' ', '\t', '"', '\\', 'a', 'B', '=', '/'};
  // A fixed seed gives the same texts on each run, so a failing line can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Takes 15 of the upper bits, because the low bits of such a generator repeat after short
    // periods.
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args = {"prog"};
    std::string line = "prog";
    // Makes 0 to 4 arguments of 0 to 8 characters; length 0 covers the empty argument, which must
    // survive as "".
    for (uint32_t n = next() % 5; n > 0; --n) {
      std::string arg;
      for (uint32_t len = next() % 9; len > 0; --len) arg += alphabet[next() % sizeof alphabet];
      args.push_back(arg);
      line.append(" ").append(quoteArgument(arg));
    }
    ASSERT_EQ(splitCommandLine(line), args) << line;
    // Any text at all splits without harm.
    std::string noise;
    // Up to 23 characters with no regard to quoting. Even empty noise must give at least one
    // argument.
    for (uint32_t len = next() % 24; len > 0; --len) noise += alphabet[next() % sizeof alphabet];
    EXPECT_FALSE(splitCommandLine(noise).empty());
  }
}
