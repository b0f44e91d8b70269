/*
 * Checks that file operations on the host's files follow Windows rules: the error numbers they
 * leave, read-only files, links, share modes, wildcards, private folders and folder claims. put
 * and get prepare and inspect files with the standard library, so the calls under test are judged
 * from outside. Refusals are mostly checked through expectError, and several tests look afterwards
 * at the file content, because a refused call must also have changed nothing. The share and claim
 * tests depend on their order: each step relies on what is still open or held from the steps
 * before.
 */
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/folder_claim.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

namespace {

std::string host(const std::string& win) { return mapWindowsPath(win)->string(); }

void put(const std::string& win, const std::string& text) {
  // Makes missing parent folders, so a test can name a file in a folder that does not exist yet.
  std::filesystem::create_directories(std::filesystem::path(host(win)).parent_path());
  std::ofstream(host(win), std::ios::binary) << text;
}

std::string get(const std::string& win) {
  std::ifstream in(host(win), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `op`; expects it to fail with `code`.
template <typename Op>
void expectError(Op op, uint32_t code, const char* what) {
  // Clears the last error, so the number compared below was set by op and is not left over from an
  // earlier failure.
  setLastError(0);
  EXPECT_FALSE(op()) << what;
  EXPECT_EQ(lastError(), code) << what;
}

}  // namespace

TEST(FileOps, WindowsErrorNumbers) {
  put("C:\\t\\a.txt", "A");
  ASSERT_TRUE(createDirectory("C:\\t\\sub"));
  put("C:\\t\\sub\\inner.txt", "I");

  // The first two cases differ in what is missing: a file in an existing folder gives
  // kErrorFileNotFound, a missing folder on the way gives kErrorPathNotFound.
  expectError([] { return deleteFile("C:\\t\\missing.txt"); }, kErrorFileNotFound, "delete missing");
  expectError([] { return deleteFile("C:\\nope\\missing.txt"); }, kErrorPathNotFound, "delete no folder");
  expectError([] { return deleteFile("C:\\t\\sub"); }, kErrorAccessDenied, "delete folder");
  expectError([] { return createDirectory("C:\\t\\sub"); }, kErrorAlreadyExists, "mkdir exists");
  expectError([] { return createDirectory("C:\\x\\y\\z"); }, kErrorPathNotFound, "mkdir no parent");
  expectError([] { return removeDirectory("C:\\t\\sub"); }, kErrorDirNotEmpty, "rmdir not empty");
  expectError([] { return removeDirectory("C:\\t\\a.txt"); }, kErrorDirectoryInvalid, "rmdir file");
  expectError([] { return copyFile("C:\\t\\a.txt", "C:\\t\\sub\\inner.txt", true); }, kErrorFileExists,
              "copy fail if exists");
  // The two spellings differ only in case and so name one file. Opening it as the target would
  // empty the source, which is why the content is checked again further down.
  expectError([] { return copyFile("C:\\t\\A.TXT", "c:\\T\\a.txt", false); }, kErrorSharingViolation,
              "copy onto itself");
  expectError([] { return copyFile("C:\\t\\none.txt", "C:\\t\\b.txt", false); }, kErrorFileNotFound,
              "copy missing");
  // Copy and move report the same obstacle differently: kErrorFileExists for the copy above,
  // kErrorAlreadyExists here.
  expectError([] { return moveFile("C:\\t\\a.txt", "C:\\t\\sub\\inner.txt"); }, kErrorAlreadyExists,
              "move onto existing");
  // A folder must leave room for a short file name below it within
  // MAX_PATH: 247 characters are made, 248 are refused.
  const std::string longest = "C:\\t\\" + std::string(kMaxDirectoryPath - 6, 'd');
  expectError([&] { return createDirectory(longest + "d"); }, kErrorFilenameExcedRange, "mkdir too long");
  expectError([&] { return createPrivateDirectory(longest + "d"); }, kErrorFilenameExcedRange, "private too long");
  // The refusal must come before anything is made on the host.
  EXPECT_FALSE(std::filesystem::exists(host(longest + "d")));
  ASSERT_EQ(longest.size(), kMaxDirectoryPath - 1);
  EXPECT_TRUE(createDirectory(longest));
  EXPECT_TRUE(removeDirectory(longest));
  EXPECT_EQ(getFileAttributes("C:\\t\\missing"), kInvalidFileAttributes);
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  EXPECT_EQ(get("C:\\t\\a.txt"), "A");

  EXPECT_TRUE(copyFile("C:\\t\\a.txt", "C:\\t\\sub\\inner.txt", false));
  EXPECT_EQ(get("C:\\t\\sub\\inner.txt"), "A");
  // Finds inner.txt in spite of the other case. The move also empties sub, which is what allows
  // the removal that follows.
  EXPECT_TRUE(moveFile("C:\\t\\sub\\INNER.txt", "C:\\t\\moved.txt"));
  EXPECT_TRUE(removeDirectory("C:\\t\\sub"));
  EXPECT_EQ(getFileAttributes("C:\\t"), kAttrDirectory);
}

TEST(FileOps, ReadOnlyAttributeAndLinks) {
  put("C:\\r\\ro.txt", "x");
  ASSERT_TRUE(setFileAttributes("C:\\r\\ro.txt", kAttrReadOnly));
  EXPECT_TRUE(getFileAttributes("C:\\r\\ro.txt") & kAttrReadOnly);
  // On a POSIX host the right to delete depends on the folder and not on the file's mode, so this
  // refusal has to come from the Windows rule.
  expectError([] { return deleteFile("C:\\r\\ro.txt"); }, kErrorAccessDenied, "delete read-only");
  ASSERT_TRUE(setFileAttributes("C:\\r\\ro.txt", kAttrNormal));
  EXPECT_TRUE(deleteFile("C:\\r\\ro.txt"));

  // A link to a folder outside is removed itself; what it names stays.
  auto outside = zv::test::freshDir("outside");
  std::ofstream(outside / "keep.txt") << "k";
  std::filesystem::create_directory_symlink(outside, host("C:\\r\\link"));
  EXPECT_EQ(getFileAttributes("C:\\r\\link"), kAttrReparsePoint | kAttrDirectory);
  // The folder behind the link is not empty, yet this succeeds, because only the link is removed.
  EXPECT_TRUE(removeDirectory("C:\\r\\link"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));

  // Opening never follows a link in the last element.
  std::filesystem::create_symlink(outside / "keep.txt", host("C:\\r\\file-link"));
  WinFile f;
  // CreateAlways would empty the file it opens, so the size check afterwards shows whether the
  // link was followed.
  expectError([&] { return f.open("C:\\r\\file-link", kAccessWrite, kShareNone, Disposition::CreateAlways); },
              kErrorAccessDenied, "open through link");
  EXPECT_EQ(std::filesystem::file_size(outside / "keep.txt"), 1u);
}

TEST(FileOps, ShareModes) {
  put("C:\\s\\log.txt", "");
  WinFile writer;
  // Lets others read but not write while this handle is open. The refusals below rest on it until
  // writer is closed.
  ASSERT_TRUE(writer.open("C:\\s\\log.txt", kAccessWrite, kShareRead, Disposition::OpenAlways));
  ASSERT_TRUE(writer.write("abc", 3));

  WinFile reader;
  // Share modes are checked both ways: the reader gets in because writer shares reading and
  // because it in turn tolerates the writing that is going on.
  EXPECT_TRUE(reader.open("C:\\s\\LOG.txt", kAccessRead, kShareRead | kShareWrite, Disposition::OpenExisting));
  reader.close();
  WinFile strictReader;  // wants to deny writing, but a writer is there
  expectError([&] { return strictReader.open("C:\\s\\log.txt", kAccessRead, kShareRead, Disposition::OpenExisting); },
              kErrorSharingViolation, "reader denying write");
  WinFile second;
  expectError([&] { return second.open("C:\\s\\log.txt", kAccessWrite, kShareRead, Disposition::OpenAlways); },
              kErrorSharingViolation, "second writer");
  expectError([] { return deleteFile("C:\\s\\log.txt"); }, kErrorSharingViolation, "delete while held");
  expectError([] { return moveFile("C:\\s\\log.txt", "C:\\s\\other.txt"); }, kErrorSharingViolation,
              "move while held");
  expectError([] { return copyFile("C:\\s\\log.txt", "C:\\s\\copy.txt", false); }, kErrorSharingViolation,
              "copy source held for writing");
  // A refused CreateAlways must not have emptied the file.
  WinFile truncator;
  expectError([&] { return truncator.open("C:\\s\\log.txt", kAccessWrite, kShareNone, Disposition::CreateAlways); },
              kErrorSharingViolation, "truncating open");
  EXPECT_EQ(get("C:\\s\\log.txt"), "abc");

  writer.close();
  // The same open that was refused before now succeeds, so the open writer alone was the obstacle.
  EXPECT_TRUE(second.open("C:\\s\\log.txt", kAccessWrite, kShareRead, Disposition::OpenAlways));
  second.close();
  EXPECT_TRUE(deleteFile("C:\\s\\log.txt"));
}

TEST(FileOps, FindFilesWithWindowsWildcards) {
  put("C:\\f\\2026-01-02_10.00.00_install.log", "");
  put("C:\\f\\2026-01-02_10.00.00_advlog.log", "");
  put("C:\\f\\pretest.LOG", "");
  put("C:\\f\\noext", "");
  ASSERT_TRUE(createDirectory("C:\\f\\log"));

  auto all = findFiles("C:\\f\\*.*");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (auto& e : *all) names.push_back(e.name);
  // The names come back sorted with the two dot entries first, and *.* also matches names without
  // a dot, such as noext. The folder log is therefore at index 4, which the next check uses.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "2026-01-02_10.00.00_advlog.log",
                                             "2026-01-02_10.00.00_install.log", "log", "noext",
                                             "pretest.LOG"}));
  EXPECT_EQ((*all)[4].attributes, kAttrDirectory);

  auto logs = findFiles("C:\\f\\*.log");
  ASSERT_TRUE(logs);
  // Both stamped logs and pretest.LOG match, as case is ignored; the folder log has no dot and
  // does not.
  EXPECT_EQ(logs->size(), 3u);
  auto stamped = findFiles("C:\\f\\\?\?\?\?-\?\?-\?\?_*install.log");
  ASSERT_TRUE(stamped);
  ASSERT_EQ(stamped->size(), 1u);
  EXPECT_EQ((*stamped)[0].name, "2026-01-02_10.00.00_install.log");

  setLastError(0);
  // No match is a failure with its own error number and not an empty list.
  EXPECT_FALSE(findFiles("C:\\f\\*.xml"));
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  EXPECT_FALSE(findFiles("C:\\missing\\*.*"));
  EXPECT_EQ(lastError(), kErrorPathNotFound);

  EXPECT_TRUE(wildcardMatch("*.*", "noext"));
  EXPECT_TRUE(wildcardMatch("a?c", "ABC"));
  // A question mark stands for exactly one character, so it cannot match nothing.
  EXPECT_FALSE(wildcardMatch("a?c", "ac"));
}

TEST(FileOps, PrivateFoldersAndTheGroupGrant) {
  ASSERT_TRUE(createPrivateDirectory("C:\\Priv"));
  EXPECT_TRUE(isPrivateDirectory("C:\\Priv"));
  expectError([] { return createPrivateDirectory("C:\\Priv"); }, kErrorAlreadyExists, "private twice");
  // The mode is set by chmod, which the umask does not affect, so the folder is open to everyone
  // whatever the umask is.
  ASSERT_TRUE(createDirectory("C:\\Open"));
  ::chmod(host("C:\\Open").c_str(), 0777);
  EXPECT_FALSE(isPrivateDirectory("C:\\Open"));
  EXPECT_FALSE(isPrivateDirectory("C:\\Missing"));

  put("C:\\Shared\\root.xml", "x");
  // Returns an error number, so 0 means success here.
  EXPECT_EQ(grantAuthenticatedUsersAccess("C:\\Shared"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(host("C:\\Shared").c_str(), &st), 0);
  // On a folder the set-group-ID bit makes new entries take over its group, so files added later
  // belong to that group too.
  EXPECT_EQ(st.st_mode & (S_IRWXG | S_ISGID), static_cast<mode_t>(S_IRWXG | S_ISGID));
  ASSERT_EQ(::stat(host("C:\\Shared\\root.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IRGRP | S_IWGRP), static_cast<mode_t>(S_IRGRP | S_IWGRP));
}

TEST(FileOps, AFolderClaimIsHeldByOneHolderAtATime) {
  FolderClaim first;
  EXPECT_EQ(first.claim("C:\\Work"), 0u);
  EXPECT_EQ(first.claim("C:\\Work"), 0u);  // held already
  // Another holder meets it under every spelling Windows takes for it.
  FolderClaim second;
  // These differ from the held name in case, slash direction, a trailing backslash or a detour
  // through .. and must all lead to the same claim.
  for (const char* name : {"C:\\Work", "c:/WORK\\", "C:\\Other\\..\\work"}) {
    EXPECT_EQ(second.claim(name), kErrorSharingViolation) << name;
    EXPECT_FALSE(second.held());
  }
  EXPECT_EQ(second.claim("C:\\Work2"), 0u);
  // Moving to another folder gives the first one up.
  EXPECT_EQ(second.claim("C:\\Work"), kErrorSharingViolation);
  // A holder has one claim at a time, so taking this folder frees C:\Work without a call to
  // release.
  EXPECT_EQ(first.claim("C:\\Elsewhere"), 0u);
  EXPECT_EQ(second.claim("C:\\Work"), 0u);
  // Frees C:\Work before the fork, so that the child can claim it.
  second.release();

  // A claim ends with its holder, also one that ends without releasing it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    FolderClaim child;
    char ok = child.claim("C:\\Work") == 0 ? 'y' : 'n';
    // _exit leaves at once, so the forked copy neither goes on with the remaining tests nor runs
    // the exit handlers of the test program.
    if (::write(ready[1], &ok, 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has tried its claim, so the attempt below cannot come too early.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(second.claim("C:\\Work"), kErrorSharingViolation);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL gives the child no chance to release anything, and waitpid has seen it end, so the
  // claim must have gone with the process.
  EXPECT_EQ(second.claim("C:\\Work"), 0u);
  ::close(ready[0]);
  ::close(ready[1]);
}
