/*
 * These tests call the setup's file helpers with Windows-style paths and check what comes back,
 * what then lies on disk and what the install log says. The helpers work on a host folder tree,
 * and hostOf turns a Windows path into the host path when a test needs modes, links or names that
 * only the host can make. The fixture opens a fresh log before each test because logHasLine and
 * grantLines read it. Waits are recorded rather than judged by time, and file locks are staged
 * with a second open handle or folder claim.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "platform/file_ops.h"
#include "platform/folder_claim.h"
#include "platform/registry.h"
#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/zelvorn_root.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_files.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/test_support.h"

using namespace zv::setup;
using namespace zv::test;
namespace pf = zv::platform;

namespace {

class SetupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is fixed, so log times do not depend on when the test runs; a test that needs a
    // later time has to move the clock itself.
    fixLogClock({2026, 3, 4, 5, 6, 7, 89});
    // Retry loops report their waits to a list that recordedSleeps returns. Calling this again
    // starts the list anew, which the deletion tests use to count one call at a time.
    recordSleeps();
    ASSERT_TRUE(LogOpen(LogMode::Fresh));
  }
  void TearDown() override { LogClose(); }
};

}  // namespace

TEST_F(SetupFiles, SetupFolders) {
  EXPECT_EQ(*getDefaultGlobalDir(), "C:\\Program Files (x86)\\Kelvane\\D-PDU API\\1.20.041");
  EXPECT_EQ(*getAppDataDir("1.20.019"), "C:\\ProgramData\\Kelvane\\D-PDU API\\1.20.019");
  EXPECT_TRUE(exists("C:\\ProgramData"));

  // No Windows folder yet: no temporary folder.
  EXPECT_FALSE(getTempDir(true));
  EXPECT_TRUE(logHasLine("Error in getTempDir: File \"C:\\Windows\" does not exist."));
  // Only the existence of the Windows folder changes between the failing call and the next one, so
  // the refusal above came from that alone.
  ASSERT_TRUE(createDirectory("C:\\Windows", false));
  auto temp = getTempDir(true);
  ASSERT_TRUE(temp);
  EXPECT_EQ(*temp, "C:\\KelvaneInstTemp");
  EXPECT_TRUE(pf::isPrivateDirectory(*temp));
  // The planted file tells the two modes apart: false returns the folder with its content kept,
  // true hands it back without the old file.
  putFile("C:\\KelvaneInstTemp\\innersetup.exe", "old");
  EXPECT_EQ(*getTempDir(false), "C:\\KelvaneInstTemp");
  EXPECT_TRUE(exists("C:\\KelvaneInstTemp\\innersetup.exe"));
  // A fresh start never reuses what an earlier run left.
  ASSERT_TRUE(getTempDir(true));
  EXPECT_FALSE(exists("C:\\KelvaneInstTemp\\innersetup.exe"));

  // A folder of that name that others can change is not used.
  ::chmod(hostOf("C:\\KelvaneInstTemp").c_str(), 0777);
  EXPECT_FALSE(getTempDir(true));
  EXPECT_FALSE(getTempDir(false));
  EXPECT_TRUE(logHasLine("Error in getTempDir: \"C:\\KelvaneInstTemp\" exists, but is not a private folder of this "
                         "user; it is not used."));

  // The drive follows the Windows folder.
  std::ofstream(pf::rootDir() / "shell_folders.ini") << "Windows=D:\\WINNT\n";
  // Only the drive is taken from the Windows folder: D:\WINNT gives D:\KelvaneInstTemp, not a
  // folder inside WINNT. The opened-up folder on C: no longer matters.
  std::filesystem::create_directories(hostOf("D:\\WINNT"));
  EXPECT_EQ(*getTempDir(true), "D:\\KelvaneInstTemp");
}

TEST_F(SetupFiles, ExtractAndStoreFile) {
  ASSERT_TRUE(createDirectory("C:\\T", false));
  EXPECT_EQ(extractAndStoreFile(101, "innersetup.exe", "C:\\T"), 0);
  // The explicit length of 19 is needed because the payload holds a NUL: 7 bytes, the NUL, 10
  // bytes and the line feed. Built from the literal alone, the expected string would end after
  // "payload".
  EXPECT_EQ(readFile("C:\\T\\innersetup.exe"), std::string("payload\0with a NUL\n", 19));
  struct stat st {};
  ASSERT_EQ(::stat(hostOf("C:\\T\\innersetup.exe").c_str(), &st), 0);
  // The file is to be run, so the owner needs the execute bit; group and others get no access at
  // all.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(logHasLine("Creating C:\\T\\innersetup.exe"));
  EXPECT_TRUE(logHasLine("File written completely."));

  // A failed extraction returns -1 and must leave no file under the target name, so that nothing
  // half made can be started later.
  EXPECT_EQ(extractAndStoreFile(102, "rootedit.exe", "C:\\T"), -1);
  EXPECT_FALSE(exists("C:\\T\\rootedit.exe"));
  EXPECT_EQ(extractAndStoreFile(101, "x.exe", "C:\\Missing"), -1);
  EXPECT_TRUE(logHasLine("extractAndStoreFile failed with error 3: The system cannot find the path specified."));
}

TEST_F(SetupFiles, CreateDirectoryCases) {
  ASSERT_TRUE(createDirectory("C:\\A", false));
  // Both missing levels, B and C, are made in one call.
  EXPECT_TRUE(createDirectory("C:\\A\\B\\C", false));
  EXPECT_TRUE(exists("C:\\A\\B\\C"));
  putFile("C:\\A\\file.txt", "f");
  // A name taken by a regular file is a failure, whereas a folder that already exists counts as
  // success, as the call for C:\A further down shows.
  EXPECT_FALSE(createDirectory("C:\\A\\file.txt", false));
  // The last step meets the folder made one step earlier.
  EXPECT_FALSE(createDirectory("C:\\A\\D\\", false));
  EXPECT_TRUE(exists("C:\\A\\D"));
  EXPECT_TRUE(logHasLine("Could not create directory C:\\A\\D\\"));
  EXPECT_TRUE(createDirectory("C:\\A", false));
  // A chain longer than a folder may be: refused before any part is made.
  std::string deep = "C:\\Deep";
  while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
  // The path starts with 7 characters and grows by 41 a round: 294 after seven rounds, still under
  // 300, so an eighth makes it 335.
  EXPECT_FALSE(createDirectory(deep, true));
  EXPECT_EQ(pf::lastError(), pf::kErrorFilenameExcedRange);
  EXPECT_TRUE(logHasLine("Could not create directory " + deep));
  EXPECT_FALSE(exists("C:\\Deep"));
}

TEST_F(SetupFiles, ATemporaryFolderAnotherSetupWorksFromIsLeftAlone) {
  const std::filesystem::path folders = pf::rootDir() / "shell_folders.ini";
  // The redirection to drive E: is written to a file under the shared root, so its earlier
  // content, or its absence, is noted here and put back at the end.
  const bool hadFolders = std::filesystem::exists(folders);
  std::stringstream saved;
  if (hadFolders) saved << std::ifstream(folders).rdbuf();
  std::ofstream(folders) << "Windows=E:\\Win\n";
  std::filesystem::create_directories(hostOf("E:\\Win"));
  // The folder is made private so that the refusal below can only come from the claim, not from
  // the check on who may change the folder.
  ASSERT_TRUE(pf::createPrivateDirectory("E:\\KelvaneInstTemp"));
  putFile("E:\\KelvaneInstTemp\\innersetup.exe", "running");
  {
    // The block bounds the life of this claim: its destructor gives the folder up, and only then
    // can getTempDir take it.
    pf::FolderClaim other;
    ASSERT_EQ(other.claim("E:\\KelvaneInstTemp"), 0u);
    EXPECT_FALSE(getTempDir(true));
    EXPECT_TRUE(logHasLine("Error in getTempDir: \"E:\\KelvaneInstTemp\" is in use by another setup; it is not "
                           "touched."));
    EXPECT_EQ(readFile("E:\\KelvaneInstTemp\\innersetup.exe"), "running");
  }
  // Once that setup has ended, the folder is made afresh and this run holds it.
  ASSERT_TRUE(getTempDir(true));
  EXPECT_FALSE(exists("E:\\KelvaneInstTemp\\innersetup.exe"));
  // getTempDir keeps its claim after it returns, so a second claim fails. The lower-case spelling
  // shows that the claim is tied to the folder and not to the letters of the path.
  pf::FolderClaim later;
  EXPECT_EQ(later.claim("e:\\kelvaneinsttemp"), pf::kErrorSharingViolation);
  // The claim this run already holds does not lock it out of its own folder.
  EXPECT_EQ(*getTempDir(false), "E:\\KelvaneInstTemp");
  if (hadFolders) {
    std::ofstream(folders) << saved.str();
  } else {
    std::filesystem::remove(folders);
  }
}

TEST_F(SetupFiles, IsDirectoryEmpty) {
  // A folder that does not exist counts as empty.
  EXPECT_TRUE(isDirectoryEmpty("C:\\Nothing"));
  ASSERT_TRUE(createDirectory("C:\\E\\log", false));
  // A subfolder named log is left out of the count, with or without files in it; the entry Log2 is
  // not, so the folder stops being empty.
  EXPECT_TRUE(isDirectoryEmpty("C:\\E"));
  putFile("C:\\E\\log\\x.log", "");
  EXPECT_TRUE(isDirectoryEmpty("C:\\E"));
  putFile("C:\\E\\Log2", "");
  EXPECT_FALSE(isDirectoryEmpty("C:\\E"));
}

TEST_F(SetupFiles, CopyMoveAndWrite) {
  putFile("C:\\G\\u2.bat", "bat");
  putFile("C:\\G\\RemLaunch.exe", "exe");
  EXPECT_TRUE(copyFile("C:\\G", "u2.bat", "C:\\G", "u2bat.tmpl"));
  EXPECT_EQ(readFile("C:\\G\\u2bat.tmpl"), "bat");
  EXPECT_TRUE(logHasLine("Copied \"C:\\G\\u2.bat\" to \"C:\\G\\u2bat.tmpl\" --> OK."));
  EXPECT_FALSE(copyFile("C:\\G", "none.txt", "C:\\G", "x.txt"));
  EXPECT_TRUE(logHasLine("Error copying \"C:\\G\\none.txt\" to \"C:\\G\\x.txt\"."));
  // The two blanks are intended: the error text itself begins with a blank, as it also does where
  // it stands on a log line of its own.
  EXPECT_TRUE(logHasLine("Error code:  failed with error 2: The system cannot find the file specified."));

  ASSERT_TRUE(createDirectory("C:\\L", false));
  EXPECT_TRUE(moveFile("C:\\G", "u2.bat", "C:\\L", "u2.bat"));
  EXPECT_FALSE(exists("C:\\G\\u2.bat"));
  EXPECT_EQ(readFile("C:\\L\\u2.bat"), "bat");
  // Moving onto itself (here under another spelling) is skipped, not lost.
  EXPECT_TRUE(moveFile("C:\\G", "RemLaunch.exe", "C:\\G", "RemLaunch.EXE"));
  // Source and target are one file here, so copying and then deleting the source would have
  // destroyed it.
  EXPECT_EQ(readFile("C:\\G\\RemLaunch.exe"), "exe");
  EXPECT_TRUE(logHasLine("File already exists, copy skipped."));
  EXPECT_FALSE(moveFile("C:\\G", "gone.txt", "C:\\L", "gone.txt"));
  EXPECT_TRUE(logHasLine("Error moving \"C:\\G\\gone.txt\" to \"C:\\L\\gone.txt\" (copy failed)."));

  // A source that another handle holds for writing stays where it is.
  putFile("C:\\G\\locked.txt", "L");
  pf::WinFile holder;
  // The handle has write access and shares reading only, which is what keeps the file from being
  // moved while it is open.
  ASSERT_TRUE(holder.open("C:\\G\\locked.txt", pf::kAccessWrite, pf::kShareRead, pf::Disposition::OpenExisting));
  // The result is true although nothing was moved. A caller that needs the target has to look for
  // it and cannot rely on the return value.
  EXPECT_TRUE(moveFile("C:\\G", "locked.txt", "C:\\L", "locked.txt"));
  EXPECT_TRUE(exists("C:\\G\\locked.txt"));
  EXPECT_FALSE(exists("C:\\L\\locked.txt"));
  holder.close();

  EXPECT_TRUE(writeStringFile("Tovu_D_PDU_API_1_20_041", "C:\\L\\ShortName.txt"));
  EXPECT_EQ(readFile("C:\\L\\ShortName.txt"), "Tovu_D_PDU_API_1_20_041");
  EXPECT_FALSE(writeStringFile("x", "C:\\NoSuch\\ShortName.txt"));
  EXPECT_TRUE(logHasLine("writeStringFile failed with error 3: The system cannot find the path specified."));
}

TEST_F(SetupFiles, ReadMemFile) {
  putFile("C:\\R\\a.xml", std::string("a<!-- note -->b", 15));
  size_t size = 0;
  auto text = readMemFile("C:\\R\\a.xml", &size, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ab");
  // The size is that of the returned text after comments are cut: the file has 15 bytes, the
  // result 2.
  EXPECT_EQ(size, 2u);
  putFile("C:\\R\\open.xml", "a<!-- b -->c<!-- d");
  // A comment that is never closed stays in the text, while the closed one before it is still
  // removed.
  EXPECT_EQ(*readMemFile("C:\\R\\open.xml", &size, true), "ac<!-- d");
  EXPECT_EQ(*readMemFile("C:\\R\\open.xml", &size, false), "a<!-- b -->c<!-- d");
  putFile("C:\\R\\nul.txt", std::string("x\0y", 3));
  // A NUL comes back as a line feed, so the text keeps its length and does not end early when read
  // as a C string.
  EXPECT_EQ(*readMemFile("C:\\R\\nul.txt", &size, false), "x\ny");
  EXPECT_FALSE(readMemFile("C:\\R\\none.txt", &size, false));
  EXPECT_TRUE(logHasLine("Info: readMemFile could not open file \"C:\\R\\none.txt\" for reading."));
}

TEST_F(SetupFiles, DeleteFileRetries) {
  // A file that is already gone counts as deleted, and no retry or wait is spent on it.
  EXPECT_TRUE(deleteFile("C:\\missing.txt"));
  EXPECT_TRUE(logHasLine("Info: File was not found, can be ignored."));
  EXPECT_TRUE(recordedSleeps().empty());

  putFile("C:\\held.txt", "h");
  pf::WinFile holder;
  ASSERT_TRUE(holder.open("C:\\held.txt", pf::kAccessRead, pf::kShareRead, pf::Disposition::OpenExisting));
  EXPECT_FALSE(deleteFile("C:\\held.txt"));
  // Eleven waits of 200 ms mean that a file which stays held delays the caller by 2.2 seconds
  // before false is returned.
  EXPECT_EQ(recordedSleeps(), std::vector<uint32_t>(11, 200));
  EXPECT_TRUE(logHasLine("Info: Retrying again up to 10 times to delete file."));
  EXPECT_TRUE(logHasLine("Info: Deleting file failed on try 11. Error code: 32"));
  // The message and its error text stand on two log lines, so the whole log is searched instead of
  // single lines.
  std::string text = installLogText();
  EXPECT_NE(text.find("Error: Failed to delete file, giving up.\n failed with error 32:"), std::string::npos);
  holder.close();
  EXPECT_TRUE(deleteFile("C:\\held.txt"));
  EXPECT_FALSE(exists("C:\\held.txt"));
}

TEST_F(SetupFiles, DeleteDirectory) {
  putFile("C:\\D\\a.txt", "a");
  putFile("C:\\D\\sub\\b.txt", "b");
  // The read-only mark must not stop the recursive deletion further down.
  ASSERT_TRUE(pf::setFileAttributes("C:\\D\\sub\\b.txt", pf::kAttrReadOnly));
  // Not recursive: the files go, the folder with its subfolder stays.
  EXPECT_EQ(deleteDirectory("C:\\D", false, false), 0u);
  EXPECT_FALSE(exists("C:\\D\\a.txt"));
  EXPECT_TRUE(exists("C:\\D\\sub\\b.txt"));

  // A link inside is removed; what it names is not touched.
  auto outside = zv::test::freshDir("outside");
  std::ofstream(outside / "keep.txt") << "k";
  // The link is made on the host and points to a folder outside C:\D. Following it during the
  // recursive deletion would remove keep.txt.
  std::filesystem::create_directory_symlink(outside, hostOf("C:\\D\\sub\\link"));
  EXPECT_EQ(deleteDirectory("C:\\D", true, true), 0u);
  EXPECT_FALSE(exists("C:\\D"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
  EXPECT_TRUE(logHasLine("Found regular file to delete: \"C:\\D\\sub\\b.txt\"."));

  // As with single files, a folder that is not there is reported as success.
  EXPECT_EQ(deleteDirectory("C:\\NotThere", true, false), 0u);

  // A host file whose name holds a backslash goes from the folder it was
  // found in; the file that name would name as a Windows path stays.
  putFile("C:\\B\\a\\b.txt", "other");
  // On the host a backslash is an ordinary character, so this makes one file directly in B, beside
  // the folder a that holds b.txt.
  std::ofstream(std::filesystem::path(hostOf("C:\\B")) / "a\\b.txt") << "found";
  EXPECT_EQ(deleteDirectory("C:\\B", false, false), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(hostOf("C:\\B")) / "a\\b.txt"));
  EXPECT_EQ(readFile("C:\\B\\a\\b.txt"), "other");

  // Names beginning with '.' are never deleted, so the folder stays.
  putFile("C:\\H\\.keep", "");
  recordSleeps();
  EXPECT_EQ(deleteDirectory("C:\\H", true, false), static_cast<uint32_t>(pf::kErrorDirNotEmpty));
  // A folder that stays non-empty costs one wait of a second before the error is returned.
  EXPECT_EQ(recordedSleeps(), std::vector<uint32_t>{1000});
  EXPECT_TRUE(logHasLine("Waiting for directory to become clean..."));

  // A file that stays locked: 20 retries waiting 100 ms more each time.
  putFile("C:\\K\\held.txt", "");
  pf::WinFile holder;
  ASSERT_TRUE(holder.open("C:\\K\\held.txt", pf::kAccessRead, pf::kShareRead, pf::Disposition::OpenExisting));
  recordSleeps();
  EXPECT_EQ(deleteDirectory("C:\\K", true, false), static_cast<uint32_t>(pf::kErrorSharingViolation));
  std::vector<uint32_t> expected;
  // The waits run from 100 to 2000 ms and add up to 21 seconds, the longest this one locked file
  // can hold up the deletion.
  for (uint32_t i = 1; i <= 20; ++i) expected.push_back(100 * i);
  EXPECT_EQ(recordedSleeps(), expected);
  EXPECT_TRUE(logHasLine("Deleting file \"C:\\K\\held.txt\" failed finally, giving up."));
}

TEST_F(SetupFiles, AccessGrantForAuthenticatedUsers) {
  // An object that does not exist gives 87, distinct from the 1 that a failed step of the grant
  // returns.
  EXPECT_EQ(AddAuthenticatedUserAccessToObject("C:\\Nope"), 87);
  // The second argument asks createDirectory to grant access as well; the log line, the registry
  // value and the mode below all come from this one call.
  ASSERT_TRUE(createDirectory("C:\\ProgramData\\D-PDU API", true));
  EXPECT_TRUE(logHasLine("AddAuthenticatedUserAccessToObject succeeded."));
  EXPECT_EQ(pf::RegistryStore::machine().queryDword(pf::RegHive::LocalMachine,
                                                    "System\\CurrentControlSet\\Control\\Lsa", "forceguest"),
            0u);
  struct stat st {};
  ASSERT_EQ(::stat(hostOf("C:\\ProgramData\\D-PDU API").c_str(), &st), 0);
  // On the host the grant shows as full group access plus the set-group-ID bit, which makes
  // entries created in the folder later inherit its group.
  EXPECT_EQ(st.st_mode & (S_IRWXG | S_ISGID), static_cast<mode_t>(S_IRWXG | S_ISGID));
}

namespace {

uint32_t readFails(std::string_view, pf::AccessList&) { return pf::kErrorAccessDenied; }
uint32_t mergeFails(pf::AccessList&) { return pf::kErrorInvalidParameter; }
uint32_t writeFails(std::string_view, const pf::AccessList&) { return pf::kErrorDiskFull; }

// The log lines of the grant from its start to its clean-up line.
std::vector<std::string> grantLines() {
  std::vector<std::string> lines = installLogLines();
  // The search at position 0 is a prefix test. The opening quote in the prefix matters: the
  // clean-up and success lines start with the same function name but have no quote after it.
  auto start = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("AddAuthenticatedUserAccessToObject \"", 0) == 0; });
  std::vector<std::string> out;
  for (auto it = start; it != lines.end(); ++it) {
    out.push_back(*it);
    if (*it == "AddAuthenticatedUserAccessToObject: Cleanup.") break;
  }
  return out;
}

}  // namespace

TEST_F(SetupFiles, AccessGrantReportsTheStepThatFailed) {
  putFile("C:\\G\\x.txt", "");
  // These lines are common to every case, since reading the access list is the first step that can
  // be made to fail; later failures only lengthen the tail.
  const std::vector<std::string> head = {"AddAuthenticatedUserAccessToObject \"C:\\G\"", "Deactivate simple access",
                                         "GetNamedSecurityInfo"};
  struct Case {
    SecurityFunctions functions;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {{readFails, pf::mergeAuthenticatedUsersEntry, pf::writeAccessList},
       {"GetNamedSecurityInfo failed with error 5"}},
      {{pf::readAccessList, mergeFails, pf::writeAccessList},
       {"Setting Entries in ACL", "SetEntriesInAcl failed with error 87"}},
      {{pf::readAccessList, pf::mergeAuthenticatedUsersEntry, writeFails},
       {"Setting Entries in ACL", "SetNamedSecurityInfo", "SetNamedSecurityInfo failed with error 112"}},
  };
  for (const Case& c : cases) {
    LogClose();
    // grantLines takes the first grant it finds, so each case needs a log of its own, and the
    // fixed clock is moved on by a second before that log is opened.
    fixedLogTime().second++;
    ASSERT_TRUE(LogOpen(LogMode::Fresh));
    // The address of the table is passed, so the cases must outlive its use; the null pointer
    // after the loop brings the real functions back.
    setSecurityFunctions(&c.functions);
    EXPECT_EQ(AddAuthenticatedUserAccessToObject("C:\\G"), 1);
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back("AddAuthenticatedUserAccessToObject: Cleanup.");
    EXPECT_EQ(grantLines(), expected);
  }
  setSecurityFunctions(nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(hostOf("C:\\G").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_ISGID, 0u);  // nothing was changed by the failed grants
  // With the real functions in place the same folder is granted, so the failures above were due to
  // the replaced steps and not to the folder.
  EXPECT_EQ(AddAuthenticatedUserAccessToObject("C:\\G"), 0);
}
