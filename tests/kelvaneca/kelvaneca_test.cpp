// The custom actions against real INI files and folders below the test's
// ZELVORN_ROOT, through the installer session library, with the pauses of
// DeleteFolderTree taken by a recording sleeper.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/msi/msi_session.h"
#include "platform/win_path.h"
#include "setup/common/setup_sleep.h"
#include "setup/utilities/kelvaneca/ca_actions.h"
#include "setup/utilities/kelvaneca/ca_log.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace msi = zv::platform::msi;
using namespace zv::kelvaneca;

// Runs the INI, folder and wildcard delete actions in a library session and judges each by four
// things: its return code, the properties it set, the messages it logged and what is left on disk.
// A test passes its data to run, which stores it as CustomActionData, calls the worker and copies
// the results into an Outcome before closing the session. Paths are written the Windows way and
// mapped by host, so the checks look at the files the actions touched. Before each test the
// fixture empties g_sleeps, installs recordSleep and rewrites C:\setup.ini; it deletes no files,
// so a test that needs a known folder builds it itself.
std::vector<uint32_t> g_sleeps;
void recordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

// The mapping's result is dereferenced unchecked, so winPath must be one that mapWindowsPath can
// map; the callers here all pass a path with a drive letter.
fs::path host(const std::string& winPath) { return *zv::platform::mapWindowsPath(winPath); }

// Replaces an existing file. Binary mode keeps each \r\n as written, which the byte-for-byte
// comparisons rely on, and the temporary stream closes at the end of its statement, so the text is
// on disk before a worker runs.
void writeFile(const std::string& winPath, const std::string& text) {
  fs::create_directories(host(winPath).parent_path());
  std::ofstream(host(winPath), std::ios::binary) << text;
}

// Gives an empty string for a missing file too, so a test that must tell missing from empty has to
// ask fs::exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of what the session held after the worker returned, still usable once the handle is
// closed.
struct Outcome {
  uint32_t result = 0;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> log;
  // The first pair with the name wins. The marker "<unset>" keeps a property that was not set
  // apart from one set to an empty string.
  std::string property(const std::string& name) const {
    for (const auto& [n, v] : set) {
      if (n == name) return v;
    }
    return "<unset>";
  }
};

using Worker = uint32_t (*)(MSIHANDLE);
// These four wrappers fix the second argument so that both variants fit the Worker signature. True
// selects the path variant, which drops a trailing backslash but keeps that of a drive root.
uint32_t readIni(MSIHANDLE h) { return ReadIniEntry(h, false); }
uint32_t readPath(MSIHANDLE h) { return ReadIniEntry(h, true); }
uint32_t writeIni(MSIHANDLE h) { return WriteIniEntry(h, false); }
uint32_t writePath(MSIHANDLE h) { return WriteIniEntry(h, true); }

// A null data leaves CustomActionData unset, which is a different case from setting it to an empty
// string. A non-empty refuse names a property the session will not let the worker set.
Outcome run(Worker worker, const std::string* data, const std::string& refuse = "") {
  MSIHANDLE h = msi::openSession("");
  if (data != nullptr) msi::setProperty(h, "CustomActionData", *data);
  if (!refuse.empty()) msi::refuseProperty(h, refuse);
  Outcome r;
  r.result = worker(h);
  // Properties and messages belong to the session, so both are copied before it is closed.
  r.set = msi::propertiesSet(h);
  r.log = msi::messages(h);
  msi::closeSession(h);
  // Checked after each run, so a leaked record is reported for the run that caused it. It has to
  // be EXPECT, because ASSERT macros do not compile in a function that returns a value.
  EXPECT_EQ(msi::openRecordCount(), 0u) << "a log record was left open";
  return r;
}

// Lets tests pass literals and temporaries. A plain nullptr still picks the pointer overload,
// since a pointer conversion ranks above building a string.
Outcome run(Worker worker, const std::string& data, const std::string& refuse = "") {
  return run(worker, &data, refuse);
}

class CustomActions : public ::testing::Test {
 protected:
  // The sleeper must be in place before a worker runs, or the folder tests would really wait and
  // record nothing.
  void SetUp() override {
    g_sleeps.clear();
    zv::setup::setSetupSleeper(recordSleep);
    // Each entry serves a read case: Empty has a key but no value, Trace and Root end in a
    // backslash, Long is longer than a read returns, and Hollow has a header but no keys.
    writeFile("C:\\setup.ini",
              "[Install]\r\nProgramGroup=Kelvane Tools\r\nGroup=Kelvane Group\r\nEmpty=\r\nTrace=D:\\Trace\\\r\nRoot=D:\\\r\n"
              "Long=" + std::string(300, 'x') + "\r\n[Hollow]\r\n; no keys\r\n");
  }
  void TearDown() override { zv::setup::setSetupSleeper(nullptr); }
};

// Every read case: data -> result, target property, result property, first log line.
struct ReadCase {
  const char* name;
  Worker worker;
  std::string data;
  uint32_t result;
  std::string target;     // GROUP's value, "<unset>" when not set
  std::string outcome;    // RES's value, "<unset>" when not set
  std::string firstLog;   // "" when nothing is logged
};

// Pins the split between the two ways of failing. A file, section or key that is not found still
// returns 0 and is reported only through RES, while a missing file, section, key or target token
// returns 1603 and leaves RES unset. A missing result token is merely logged.
TEST_F(CustomActions, ReadsFollowTheirTable) {
  const std::string prefix = "-- kelvaneca -- ReadIni";
  // In the shifted case "|Install|ProgramGroup|GROUP|RES" the leading separator is skipped, so
  // Install becomes the file, ProgramGroup the section, GROUP the key and RES the target. No fifth
  // token is left for the result, hence the log line about it and two unset properties. The long
  // case cuts 300 characters to 259 and still reports success.
  const ReadCase cases[] = {
      {"found", readIni, "C:\\setup.ini|Install|ProgramGroup|GROUP|RES", 0, "Kelvane Tools", "success", ""},
      {"no result token", readIni, "C:\\setup.ini|Install|ProgramGroup|GROUP", 0, "Kelvane Tools", "<unset>",
       prefix + " failed to get result token, ignore error"},
      {"key names any case", readIni, "c:\\SETUP.INI|install|programgroup|GROUP|RES", 0, "Kelvane Tools",
       "success", ""},
      {"missing file", readIni, "C:\\none.ini|Install|ProgramGroup|GROUP|RES", 0, "<unset>", "file not found",
       prefix + " file not found"},
      {"relative file", readIni, "setup.ini|Install|ProgramGroup|GROUP|RES", 0, "<unset>", "file not found",
       prefix + " file not found"},
      {"missing section", readIni, "C:\\setup.ini|Nope|ProgramGroup|GROUP|RES", 0, "<unset>",
       "section not found", prefix + " section not found"},
      {"section without keys", readIni, "C:\\setup.ini|Hollow|X|GROUP|RES", 0, "<unset>", "section not found",
       prefix + " section not found"},
      {"missing key", readIni, "C:\\setup.ini|Install|Nope|GROUP|RES", 0, "<unset>", "key not found",
       prefix + " key not found"},
      {"empty value", readIni, "C:\\setup.ini|Install|Empty|GROUP|RES", 0, "<unset>", "key not found",
       prefix + " key not found"},
      {"long value cut", readIni, "C:\\setup.ini|Install|Long|GROUP|RES", 0, std::string(259, 'x'), "success",
       ""},
      {"path trimmed", readPath, "C:\\setup.ini|Install|Trace|GROUP|RES", 0, "D:\\Trace", "success", ""},
      {"drive root kept", readPath, "C:\\setup.ini|Install|Root|GROUP|RES", 0, "D:\\", "success", ""},
      {"plain read keeps backslash", readIni, "C:\\setup.ini|Install|Trace|GROUP|RES", 0, "D:\\Trace\\",
       "success", ""},
      // A run of separators counts as one, leading ones are skipped: no
      // token is empty.
      {"double separator", readIni, "C:\\setup.ini||Install|Group|GROUP|RES", 0, "Kelvane Group", "success", ""},
      {"separator runs everywhere", readIni, "||C:\\setup.ini|||Install|ProgramGroup||GROUP||RES||", 0,
       "Kelvane Tools", "success", ""},
      {"empty reference shifts the tokens", readIni, "|Install|ProgramGroup|GROUP|RES", 0, "<unset>", "<unset>",
       prefix + " failed to get result token, ignore error"},
      {"only separators", readIni, "|||", 1603, "<unset>", "<unset>", prefix + " failed to get INI path token"},
      {"no section", readIni, "C:\\setup.ini||", 1603, "<unset>", "<unset>",
       prefix + " failed to get section token"},
      {"no key", readIni, "C:\\setup.ini|Install", 1603, "<unset>", "<unset>",
       prefix + " failed to get key token"},
      {"no target", readIni, "C:\\setup.ini|Install|ProgramGroup", 1603, "<unset>", "<unset>",
       prefix + " failed to get return token"},
      {"empty data", readIni, "", 1603, "<unset>", "<unset>",
       prefix + ": Could not get size of CustomActionData"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    Outcome r = run(c.worker, c.data);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.property("GROUP"), c.target);
    EXPECT_EQ(r.property("RES"), c.outcome);
    if (c.firstLog.empty()) {
      // The streamed part is evaluated only when the check fails, so front() is not called on an
      // empty log.
      EXPECT_TRUE(r.log.empty()) << r.log.front();
    } else {
      // Must be ASSERT: the next line reads front(), which is undefined on an empty log.
      ASSERT_FALSE(r.log.empty());
      EXPECT_EQ(r.log.front(), c.firstLog);
    }
  }
}

// Fixes the order of the messages: first the reason, then the raw data, then the tokens, with
// those not reached printed as empty. The "returns" line comes fourth and only for a result other
// than 0, which is why the first run has three messages and the second has four.
TEST_F(CustomActions, AFailedReadLogsTheDataAndTheTokensFound) {
  Outcome r = run(readIni, "C:\\setup.ini|Install|Nope|GROUP|RES");
  ASSERT_EQ(r.log.size(), 3u);
  EXPECT_EQ(r.log[1], "-- kelvaneca -- ReadIni 'C:\\setup.ini|Install|Nope|GROUP|RES' failed");
  EXPECT_EQ(r.log[2], "-- kelvaneca -- INI:'C:\\setup.ini' Section:'Install' Key:'Nope' Return:'GROUP' Result:'RES'");

  r = run(readIni, "C:\\setup.ini|Install");
  ASSERT_EQ(r.log.size(), 4u);
  EXPECT_EQ(r.log[2], "-- kelvaneca -- INI:'C:\\setup.ini' Section:'Install' Key:'' Return:'' Result:''");
  EXPECT_EQ(r.log[3], "-- kelvaneca -- ReadIni returns 1603");
}

// The entry itself is found; only storing it in GROUP is refused. The worker then stops before
// setting RES, and the same value shows up as 0xFFFFFFFF in the unsigned result and as -1 in the
// log.
TEST_F(CustomActions, ATargetPropertyThatCannotBeSetGivesMinusOne) {
  Outcome r = run(readIni, "C:\\setup.ini|Install|ProgramGroup|GROUP|RES", "GROUP");
  EXPECT_EQ(r.result, 0xFFFFFFFFu);
  EXPECT_EQ(r.property("RES"), "<unset>");
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.front(), "-- kelvaneca -- ReadIni failed to set return property");
  EXPECT_EQ(r.log.back(), "-- kelvaneca -- ReadIni returns -1");
}

// Covers the property not being set at all; the empty string is a row of the read table. The
// folder action must give up with a single message, before it looks at any path.
TEST_F(CustomActions, MissingCustomActionDataFailsTheAction) {
  Outcome r = run(readIni, nullptr);
  EXPECT_EQ(r.result, 1603u);
  Outcome w = run(DeleteFolderTreeAction, nullptr);
  EXPECT_EQ(w.result, 1603u);
  ASSERT_EQ(w.log.size(), 1u);
  EXPECT_EQ(w.log[0], "-- kelvaneca -- DeleteFolderTree: Could not get size of CustomActionData");
}

TEST_F(CustomActions, WritesCreateAndReplaceEntriesKeepingTheRest) {
  writeFile("C:\\cfg\\drv.ini", "; settings\r\n[Monitoring]\r\nLevel=2\r\nTraceFilePath=old\r\n[Other]\r\nA=1\r\n");
  Outcome r = run(writePath, "C:\\cfg\\drv.ini|Monitoring|TraceFilePath|D:\\Trace\\|RES");
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.property("RES"), "success");
  r = run(writeIni, "C:\\cfg\\drv.ini|New|Key|C:\\|RES");
  EXPECT_EQ(r.property("RES"), "success");
  r = run(writeIni, "|C:\\cfg\\drv.ini||Other|A||2|RES||");
  EXPECT_EQ(r.property("RES"), "success");
  // Comparing the whole file also proves that the comment line, Level=2, the section order and the
  // CR LF line ends survived.
  EXPECT_EQ(readFile(host("C:\\cfg\\drv.ini")),
            "; settings\r\n[Monitoring]\r\nLevel=2\r\nTraceFilePath=D:\\Trace\r\n[Other]\r\nA=2\r\n"
            "[New]\r\nKey=C:\\\r\n");
}

// A write that fails on disk returns 0 with RES set to "failed", whereas a missing token returns
// 1603 before RES is touched.
TEST_F(CustomActions, AWriteThatCannotBeDoneReportsFailedAndTouchesNothingElse) {
  const struct {
    const char* name;
    std::string data;
    uint32_t result;
    std::string outcome;
    std::string firstLog;
  } cases[] = {
      {"folder missing", "C:\\nowhere\\x.ini|S|K|V|RES", 0, "failed",
       "-- kelvaneca -- WriteIni WritePrivateProfileString failed"},
      {"relative path", "x.ini|S|K|V|RES", 0, "failed", "-- kelvaneca -- WriteIni WritePrivateProfileString failed"},
      {"no section", "C:\\x.ini||", 1603, "<unset>", "-- kelvaneca -- WriteIni failed to get section token"},
      {"no value token", "C:\\x.ini|S|K", 1603, "<unset>", "-- kelvaneca -- WriteIni failed to get value token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(writeIni, c.data);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.property("RES"), c.outcome);
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.front(), c.firstLog);
  }
  // C:\x.ini belongs to the rows with too few tokens. The second path matters for the bare name
  // x.ini, because the Win32 profile functions place a file given without a path in the Windows
  // folder.
  EXPECT_FALSE(fs::exists(host("C:\\x.ini")));
  EXPECT_FALSE(fs::exists(host("C:\\Windows\\x.ini")));
}

// A token is refused if writing it would yield lines or names other than the single entry asked
// for. The key "Trace=x" with the value 1 would become the line Trace=x=1, which reads back as the
// key Trace. Unlike a missing token, a refusal returns 1603 and also sets RES to "failed".
TEST_F(CustomActions, AWriteWhoseTokensWouldChangeMoreThanTheEntryIsRefused) {
  const std::string before = "[Install]\r\nTrace=old\r\n[fonts]\r\nArial=1\r\n";
  const struct {
    const char* name;
    Worker worker;
    std::string data;
    std::string token;
  } cases[] = {
      {"value with CR LF", writeIni, "C:\\cfg\\w.ini|Install|Trace|a\r\n[fonts]\r\nInjected=1|RES", "value"},
      {"value with LF", writePath, "C:\\cfg\\w.ini|Install|Trace|D:\\a\nInjected=1|RES", "value"},
      {"value with CR", writeIni, "C:\\cfg\\w.ini|Install|Trace|a\rInjected=1|RES", "value"},
      {"key with '='", writeIni, "C:\\cfg\\w.ini|Install|Trace=x|1|RES", "key"},
      {"key as a header", writeIni, "C:\\cfg\\w.ini|Install| [fonts]|1|RES", "key"},
      {"key as a comment", writeIni, "C:\\cfg\\w.ini|Install|;Trace|1|RES", "key"},
      {"key as a comment after a blank", writePath, "C:\\cfg\\w.ini|Install|\t;Trace|1|RES", "key"},
      {"key with CR LF", writeIni, "C:\\cfg\\w.ini|Install|K\r\nInjected|1|RES", "key"},
      {"section with ']'", writeIni, "C:\\cfg\\w.ini|fonts]x|Arial|0|RES", "section"},
      {"section with CR LF", writeIni, "C:\\cfg\\w.ini|New\r\n[fonts|Arial|0|RES", "section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the file for each row, so damage done by one row cannot show up in the next.
    writeFile("C:\\cfg\\w.ini", before);
    Outcome r = run(c.worker, c.data);
    EXPECT_EQ(r.result, 1603u);
    EXPECT_EQ(r.property("RES"), "failed");
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.front(),
              "-- kelvaneca -- WriteIni refused the " + c.token + " token: it would change more than its entry");
    // The refusal has to come before any byte is written, so the file must match exactly.
    EXPECT_EQ(readFile(host("C:\\cfg\\w.ini")), before);
  }
  // What stands inside one value stays allowed.
  Outcome r = run(writeIni, "C:\\cfg\\w.ini|Install|Trace|a=b [c] ; d|RES");
  // The file still holds the original text here, as the last row was refused. After the first '='
  // further equals signs, brackets and semicolons are plain text.
  EXPECT_EQ(r.property("RES"), "success");
  EXPECT_EQ(readFile(host("C:\\cfg\\w.ini")), "[Install]\r\nTrace=a=b [c] ; d\r\n[fonts]\r\nArial=1\r\n");
}

// The path has 607 characters, so the second message, which quotes the data, does not fit the log
// buffer and is replaced by a fixed text. The action itself is unaffected and still reports "file
// not found".
TEST_F(CustomActions, AnOverlongMessageIsLoggedAsTheLoggingFailure) {
  std::string data = "C:\\" + std::string(600, 'n') + ".ini|S|K|V|RES";
  Outcome r = run(readIni, data);
  EXPECT_EQ(r.property("RES"), "file not found");
  ASSERT_GE(r.log.size(), 2u);
  EXPECT_EQ(r.log[1], "-- msi util -- logging failed");
  // Pins the limit from both sides: 519 characters are formatted, while 520 give no value instead
  // of a cut text.
  auto exact = FormatWide("%s", {std::u16string(519, u'a')}, kLogBuffer);
  EXPECT_TRUE(exact.has_value());
  EXPECT_FALSE(FormatWide("%s", {std::u16string(520, u'a')}, kLogBuffer).has_value());
}

// C, B and A are removed from the inside out, then C:\Data is tried and fails because keep.txt is
// in it. That stop is the normal end of the walk, so the result stays 0 although error 145 is
// logged. The trailing backslash in the data does no harm.
TEST_F(CustomActions, DeleteFolderTreeRemovesEmptyParentsAndStopsAtTheFirstFull) {
  fs::create_directories(host("C:\\Data\\A\\B\\C"));
  writeFile("C:\\Data\\keep.txt", "x");
  Outcome r = run(DeleteFolderTreeAction, "C:\\Data\\A\\B\\C\\");
  EXPECT_EQ(r.result, 0u);
  EXPECT_FALSE(fs::exists(host("C:\\Data\\A")));
  EXPECT_TRUE(fs::exists(host("C:\\Data\\keep.txt")));
  // Three pauses for three removed folders; the failed attempt on C:\Data adds none.
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{1000, 1000, 1000}));
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], "-- kelvaneca -- RemoveDirectory 'C:\\Data' failed with error 145");
}

// Gone does not exist, yet its parent A is still removed. If a missing folder ended the walk, A
// would be left behind.
TEST_F(CustomActions, DeleteFolderTreeWalksOnFromAMissingFolder) {
  fs::create_directories(host("C:\\Data\\A"));
  writeFile("C:\\Data\\keep.txt", "x");
  Outcome r = run(DeleteFolderTreeAction, "C:\\Data\\A\\Gone");
  EXPECT_EQ(r.result, 0u);
  EXPECT_FALSE(fs::exists(host("C:\\Data\\A")));
  EXPECT_TRUE(fs::exists(host("C:\\Data")));
}

TEST_F(CustomActions, DeleteFolderTreeRefusesDrivesAndPathsItCannotHold) {
  // badPath tells whether the first message is "Bad path". The relative path is the odd one out:
  // it returns 0 without that message, and like the others it removes nothing.
  const struct {
    const char* name;
    std::string data;
    uint32_t result;
    bool badPath;
  } cases[] = {
      {"drive root", "C:\\", 1603, true},
      {"drive alone", "C:", 1603, true},
      {"too long", "C:\\" + std::string(300, 'l'), 1603, true},
      {"relative", "Data\\A", 0, false},
  };
  // An empty folder that could be removed, so an action that strayed from the drive root to its
  // contents would be noticed.
  fs::create_directories(host("C:\\Empty"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(DeleteFolderTreeAction, c.data);
    EXPECT_EQ(r.result, c.result);
    // The emptiness test comes first so that log[0] is read only when there is a message.
    EXPECT_EQ(!r.log.empty() && r.log[0] == "-- kelvaneca -- DeleteFolderTree: Bad path", c.badPath);
  }
  EXPECT_TRUE(fs::exists(host("C:\\Empty")));
  EXPECT_TRUE(g_sleeps.empty());
}

// Both delete actions meet links whose targets lie in another folder. The targets must survive in
// each case, whether the link is removed or skipped.
TEST_F(CustomActions, LinksOutOfTheNamedFolderAreNeverFollowed) {
  fs::path outside = zv::test::freshDir("outside");
  std::ofstream(outside / "victim.tmp") << "keep";
  fs::create_directories(outside / "sub.tmp");
  fs::create_directories(host("C:\\T"));
  fs::create_symlink(outside / "victim.tmp", host("C:\\T\\link.tmp"));
  fs::create_directory_symlink(outside / "sub.tmp", host("C:\\T\\dirlink.tmp"));
  fs::create_directory_symlink(outside, host("C:\\T\\Tree"));
  writeFile("C:\\T\\own.TMP", "x");

  // The pattern matches own.TMP, link.tmp and dirlink.tmp. Tree has no extension and is left for
  // the folder action below.
  Outcome r = run(DeleteFileWithWildCardAction, "C:\\T\\*.tmp");
  EXPECT_EQ(r.result, 0u);
  EXPECT_FALSE(fs::exists(host("C:\\T\\own.TMP")));
  EXPECT_FALSE(fs::is_symlink(host("C:\\T\\link.tmp")));  // the link itself went
  EXPECT_TRUE(fs::is_symlink(host("C:\\T\\dirlink.tmp")));  // folders are skipped
  EXPECT_EQ(readFile(outside / "victim.tmp"), "keep");
  EXPECT_TRUE(fs::is_directory(outside / "sub.tmp"));

  // A folder that is a link is removed as the link, never through it.
  Outcome d = run(DeleteFolderTreeAction, "C:\\T\\Tree");
  EXPECT_EQ(d.result, 0u);
  // exists follows links, and the target folder is still there as the next checks show, so false
  // means that the link itself is gone. C:\T still holds dirlink.tmp, which ends the walk upwards.
  EXPECT_FALSE(fs::exists(host("C:\\T\\Tree")));
  EXPECT_EQ(readFile(outside / "victim.tmp"), "keep");
  EXPECT_TRUE(fs::is_directory(outside / "sub.tmp"));
}

TEST_F(CustomActions, WildcardsMatchAsWindowsMatchesThem) {
  const std::vector<std::string> files = {"a.tmp", "B.TMP", "ab.tmp", "[ab].tmp", "a.tmpx", "x.log", "a1.tmp"};
  const struct {
    std::string pattern;
    std::vector<std::string> deleted;
  } cases[] = {
      {"C:\\W\\*.tmp", {"a.tmp", "B.TMP", "ab.tmp", "[ab].tmp", "a1.tmp"}},
      {"C:\\W\\?.tmp", {"a.tmp", "B.TMP"}},
      {"C:\\W\\[ab].tmp", {"[ab].tmp"}},
      {"C:\\W\\A?.TMP", {"ab.tmp", "a1.tmp"}},
      {"*.tmp", {}},
      {"C:\\Missing\\*.tmp", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Starts each row from an empty folder, since the rows before it deleted different files.
    fs::remove_all(host("C:\\W"));
    for (const auto& f : files) writeFile("C:\\W\\" + f, "x");
    // Its name matches *.tmp, but it is a folder and must stay.
    fs::create_directories(host("C:\\W\\sub.tmp"));
    Outcome r = run(DeleteFileWithWildCardAction, c.pattern);
    EXPECT_EQ(r.result, 0u);
    for (const auto& f : files) {
      bool gone = std::find(c.deleted.begin(), c.deleted.end(), f) != c.deleted.end();
      EXPECT_EQ(!fs::exists(host("C:\\W\\" + f)), gone) << f;
    }
    EXPECT_TRUE(fs::is_directory(host("C:\\W\\sub.tmp")));
  }
}

TEST_F(CustomActions, AFoundFileIsDeletedInTheFolderItWasFoundIn) {
  const struct {
    std::string pattern;
    std::vector<std::string> deleted;
  } cases[] = {
      {"C:\\Inst\\sub/../../Other/*", {"C:\\Other\\a.txt"}},
      {"C:\\Inst\\Other/*.txt", {"C:\\Inst\\Other\\a.txt"}},
      {"C:/Other/a.txt", {"C:\\Other\\a.txt"}},
  };
  // The same file name in three folders, so a delete in the wrong place shows up as a wrong file
  // gone. All three are written again for each row.
  const std::vector<std::string> files = {"C:\\Inst\\a.txt", "C:\\Inst\\Other\\a.txt", "C:\\Other\\a.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (const auto& f : files) writeFile(f, "x");
    Outcome r = run(DeleteFileWithWildCardAction, c.pattern);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.log.empty());
    for (const auto& f : files) {
      bool gone = std::find(c.deleted.begin(), c.deleted.end(), f) != c.deleted.end();
      EXPECT_EQ(!fs::exists(host(f)), gone) << f;
    }
  }
}

// On the host a backslash may be part of a file name. The found name "a\b.tmp" must therefore not
// be joined into a Windows path and mapped again, which would lead to b.tmp in the folder a.
TEST_F(CustomActions, AFoundHostNameHoldingABackslashIsNoPath) {
  writeFile("C:\\BS\\a\\b.tmp", "other");
  // Built with the host path operator, because writeFile would map the backslash to a folder
  // separator.
  std::ofstream(host("C:\\BS") / "a\\b.tmp") << "found";
  Outcome r = run(DeleteFileWithWildCardAction, "C:\\BS\\*.tmp");
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.log.empty());
  EXPECT_FALSE(fs::exists(host("C:\\BS") / "a\\b.tmp"));
  EXPECT_EQ(readFile(host("C:\\BS\\a\\b.tmp")), "other");
}

// One failure must not stop the loop over the matches, nor change the result from 0.
TEST_F(CustomActions, AFileThatCannotBeDeletedIsLoggedAndTheRestGo) {
  writeFile("C:\\R\\a.tmp", "x");
  writeFile("C:\\R\\b.tmp", "x");
  // A POSIX host decides on deletion by the folder's permissions, not the file's. Error 5
  // therefore depends on the platform layer treating a file without owner write permission as
  // read-only, as Windows does.
  fs::permissions(host("C:\\R\\a.tmp"), fs::perms::owner_write, fs::perm_options::remove);
  Outcome r = run(DeleteFileWithWildCardAction, "C:\\R\\*.tmp");
  EXPECT_EQ(r.result, 0u);
  EXPECT_FALSE(fs::exists(host("C:\\R\\b.tmp")));
  ASSERT_EQ(r.log.size(), 1u);
  // The message ends in a blank, which belongs to the expected text.
  EXPECT_EQ(r.log[0], "-- kelvaneca -- DeleteFileWithWildCard: Could not get delete 'C:\\R\\a.tmp' error 5 ");
}

}  // namespace
