/*
 * Exercises a registry kept in a line-based text file: a header, K lines for keys and V lines for
 * values with hex data. The fixture tests call the store directly and, where the form of the file
 * matters, write or compare its raw bytes. Others fork a second process to check locking and
 * atomic rewrites. The last two run the command line tool through the shell on the machine store
 * and read the results back through the same class, so they share one file. The rule behind many
 * cases is that a store not understood in full may be read but not changed.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/locked_file.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tests/support/stopped_holder.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

namespace {

constexpr auto HKLM = RegHive::LocalMachine;

// GoogleTest builds a new fixture object for each test, so every test body starts with its own
// RegistryStore on a path from freshDir.
class Registry : public ::testing::Test {
 protected:
  RegistryStore reg = RegistryStore(zv::test::freshDir("reg") / "store.reg");
};

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\PassThruSupport.04.04\\ZSim"), 0);
  ASSERT_EQ(reg.setString(HKLM, "software\\passthrusupport.04.04\\zsim", "FunctionLibrary",
                          "/x/lib.so"),
            0);
  EXPECT_EQ(reg.queryString(HKLM, "SOFTWARE\\PASSTHRUSUPPORT.04.04\\ZSIM", "functionlibrary"),
            "/x/lib.so");
  // The key was then addressed in lower and upper case, yet the listing gives the spelling used
  // when it was created.
  EXPECT_EQ(*reg.subKeys(HKLM, "Software\\PassThruSupport.04.04"),
            std::vector<std::string>{"ZSim"});
  // Setting under another case replaces the value rather than adding one.
  ASSERT_EQ(reg.setString(HKLM, "Software\\PassThruSupport.04.04\\ZSim", "FUNCTIONLIBRARY", "/y"), 0);
  auto vals = reg.values(HKLM, "Software\\PassThruSupport.04.04\\ZSim");
  ASSERT_EQ(vals->size(), 1u);
  // The name keeps its first spelling even though the last write used capitals.
  EXPECT_EQ((*vals)[0].name, "FunctionLibrary");
}

TEST_F(Registry, TypedValuesAndWrongTypeCountsAsMissing) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\T"), 0);
  ASSERT_EQ(reg.setDword(HKLM, "Software\\T", "Count", 0xDEADBEEF), 0);
  ASSERT_EQ(reg.setString(HKLM, "Software\\T", "Text", "with spaces % and \t tab"), 0);
  // A zero, a high byte and a line feed would upset a line-based text file if they were written
  // raw, so they show that the data is encoded.
  const uint8_t bin[] = {0, 1, 0xFF, '\n'};
  ASSERT_EQ(reg.setValue(HKLM, "Software\\T", "", RegType::Binary, bin, sizeof bin), 0);

  EXPECT_EQ(reg.queryDword(HKLM, "Software\\T", "Count"), 0xDEADBEEFu);
  EXPECT_EQ(reg.queryString(HKLM, "Software\\T", "Text"), "with spaces % and \t tab");
  // The empty name is a value of its own here, stored and read back like a named one.
  auto def = reg.queryValue(HKLM, "Software\\T", "");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->type, RegType::Binary);
  EXPECT_EQ(def->data, std::vector<uint8_t>(bin, bin + sizeof bin));

  // Count exists as a DWORD, so the string query gives the same empty result as for a missing
  // value; there is no conversion between types.
  EXPECT_FALSE(reg.queryString(HKLM, "Software\\T", "Count"));
  EXPECT_FALSE(reg.queryDword(HKLM, "Software\\T", "Text"));
  EXPECT_FALSE(reg.queryDword(HKLM, "Software\\T", "Missing"));
  EXPECT_FALSE(reg.queryDword(HKLM, "Software\\Missing", "Count"));
  // The same path under another hive is a different key.
  EXPECT_FALSE(reg.queryDword(RegHive::CurrentUser, "Software\\T", "Count"));
}

TEST_F(Registry, KeysNeedToExistAndTrailingSeparatorsAreIgnored) {
  // Setting a value doesn't create its key; createKey has to come first.
  EXPECT_EQ(reg.setDword(HKLM, "Software\\Nope", "x", 1), static_cast<long>(kErrorFileNotFound));
  ASSERT_EQ(reg.createKey(HKLM, "Software\\A\\B"), 0);
  // Creating Software\A\B made the parent Software\A as well.
  EXPECT_TRUE(reg.keyExists(HKLM, "Software\\A"));
  EXPECT_TRUE(reg.keyExists(HKLM, "Software\\A\\B\\"));
  EXPECT_FALSE(reg.keyExists(HKLM, "Software\\A\\C"));
  // An empty path names the hive itself, which exists without being created.
  EXPECT_TRUE(reg.keyExists(HKLM, ""));
  EXPECT_FALSE(reg.subKeys(HKLM, "Software\\Missing"));
  // Wow6432Node is an ordinary subtree.
  ASSERT_EQ(reg.createKey(HKLM, "Software\\Wow6432Node\\A"), 0);
  ASSERT_EQ(reg.setDword(HKLM, "Software\\Wow6432Node\\A", "v", 2), 0);
  // The value written under Wow6432Node must not show up under the plain path, so no redirection
  // takes place.
  EXPECT_FALSE(reg.queryDword(HKLM, "Software\\A", "v"));
}

TEST_F(Registry, DeleteKeyIsRefusedWithSubkeysAndDeleteTreeRemovesAll) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\A\\B"), 0);
  ASSERT_EQ(reg.setDword(HKLM, "Software\\A\\B", "v", 1), 0);
  ASSERT_EQ(reg.createKey(HKLM, "Software\\AB"), 0);
  // B still exists below A, so the plain delete has to fail and leave both in place.
  EXPECT_EQ(reg.deleteKey(HKLM, "Software\\A"), static_cast<long>(kErrorAccessDenied));
  // The value was set as "v"; deletion ignores case too, and the second attempt finds nothing
  // left.
  EXPECT_EQ(reg.deleteValue(HKLM, "Software\\A\\B", "V"), 0);
  EXPECT_EQ(reg.deleteValue(HKLM, "Software\\A\\B", "V"), static_cast<long>(kErrorFileNotFound));
  EXPECT_EQ(reg.deleteKey(HKLM, "Software\\A\\B"), 0);
  // With B gone, A has no subkeys and the same call that was refused above succeeds.
  EXPECT_EQ(reg.deleteKey(HKLM, "Software\\A"), 0);
  EXPECT_EQ(reg.deleteKey(HKLM, "Software\\A"), static_cast<long>(kErrorFileNotFound));
  ASSERT_EQ(reg.createKey(HKLM, "Software\\A\\B\\C"), 0);
  EXPECT_EQ(reg.deleteTree(HKLM, "Software\\A"), 0);
  EXPECT_FALSE(reg.keyExists(HKLM, "Software\\A\\B"));
  EXPECT_TRUE(reg.keyExists(HKLM, "Software\\AB"));  // a sibling sharing the prefix stays
}

// Each change rewrites a file that both processes share. If reading the old content and writing
// the new were not covered by one lock, one process could overwrite the other's latest value and
// the final count would fall short.
TEST_F(Registry, ConcurrentWritersInTwoProcessesLoseNothing) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\C"), 0);
  constexpr int kPerProcess = 60;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The prefix keeps the names apart: child0 to child59 and parent0 to parent59 make 120 values,
  // none replacing another.
  const char* who = child == 0 ? "child" : "parent";
  for (int i = 0; i < kPerProcess; ++i) {
    reg.setDword(HKLM, "Software\\C", std::string(who) + std::to_string(i), static_cast<uint32_t>(i));
  }
  // _exit ends the child without running the rest of the test or the parent's exit handlers a
  // second time.
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Counting is only meaningful after waitpid, when the child has finished its writes.
  auto vals = reg.values(HKLM, "Software\\C");
  ASSERT_TRUE(vals);
  EXPECT_EQ(vals->size(), 2u * kPerProcess);
}

TEST_F(Registry, RewriteIsAtomicAndLeavesNoTemporaryFiles) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\R"), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every write is 500 copies of one letter, going from a to z and round again, so a reader that
    // met a mix of two writes would see two letters or a wrong length.
    for (int i = 0; i < 200; ++i) reg.setString(HKLM, "Software\\R", "v", std::string(500, 'a' + i % 26));
    _exit(0);
  }
  int seen = 0;
  for (int i = 0; i < 200; ++i) {
    auto v = reg.queryString(HKLM, "Software\\R", "v");
    if (!v) continue;  // not written yet
    ++seen;
    ASSERT_EQ(v->size(), 500u);
    // Compares the whole string with its own first letter, because the reader can't know which
    // write it caught.
    ASSERT_EQ(*v, std::string(500, (*v)[0]));
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The child has ended by now, so a temporary file found here is a leftover and not a rewrite in
  // progress.
  for (auto& e : std::filesystem::directory_iterator(reg.file().parent_path())) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
  EXPECT_TRUE(reg.queryString(HKLM, "Software\\R", "v"));
  (void)seen;
}

// A process that holds the store's lock and is stopped (or stuck inside a
// change) keeps no call waiting for good: reads and changes fail after the
// bound with kErrorTimeout and the store stays as it was; once the holder is
// gone, they work.
TEST_F(Registry, AStoppedHolderOfTheLockMakesEveryCallFailWithinItsBound) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\S"), 0);
  ASSERT_EQ(reg.setString(HKLM, "Software\\S", "v", "1"), 0);
  // Reads the file directly, without the store's lock, so it works while the holder is stopped.
  auto bytes = [&] {
    std::ifstream in(reg.file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();
  // Covers a holder with the exclusive lock, then one with the shared lock.
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "a writer stopped" : "a reader stopped");
    zv::test::StoppedHolder holder([&] {
      FileLock lock(reg.file(), exclusive);
      if (lock.ok()) zv::test::stopHere();
    });
    // Without this check a holder that failed to get the lock would leave nothing to wait for, and
    // the results below would mean nothing.
    ASSERT_TRUE(holder.stopped());
    // This is the test's outer limit; the store's own wait must end sooner and report
    // kErrorTimeout, which the lambda turns into exit code 0.
    const auto bound = std::chrono::seconds(30);
    EXPECT_EQ(zv::test::exitCodeWithin(bound, [&] {
                return reg.setString(HKLM, "Software\\S", "v", "2") == kErrorTimeout ? 0 : 1;
              }),
              0);
    // Only a stopped writer blocks readers; a shared lock lets other readers in, so there is no
    // timeout to expect then.
    if (exclusive) {
      EXPECT_EQ(zv::test::exitCodeWithin(bound, [&] { return reg.openKey(HKLM, "Software\\S") == kErrorTimeout ? 0 : 1; }),
                0);
    }
    EXPECT_EQ(bytes(), before);
    // The holder must be gone before the next round takes the lock, and before the final write
    // that has to succeed.
    holder.gone();
  }
  EXPECT_EQ(reg.setString(HKLM, "Software\\S", "v", "3"), 0);
  EXPECT_EQ(reg.queryString(HKLM, "Software\\S", "v"), "3");
}

TEST_F(Registry, DamagedLinesAreSkippedNotFatal) {
  ASSERT_EQ(reg.createKey(HKLM, "Software\\D"), 0);
  ASSERT_EQ(reg.setDword(HKLM, "Software\\D", "good", 7), 0);
  {
    // Appends lines with missing fields and one whose data isn't hex. Closing the file flushes
    // them before the query reads it.
    FILE* f = fopen(reg.file().c_str(), "a");
    fputs("V broken line\nK\nV x 4 zz\ngarbage\n", f);
    fclose(f);
  }
  EXPECT_EQ(reg.queryDword(HKLM, "Software\\D", "good"), 7u);
}

// Returns the file's exact bytes, line ends included; a file that can't be opened gives an empty
// string.
std::string bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file without going through the store or its lock. The temporary stream closes
// at the end of the statement, so the bytes are in place for the next read.
void putBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Another vendor's key and value ("Software\Other", Path = "C:\O"), as a
// Windows editor or copy tool leaves the store: CR LF line ends.
const std::string kCrLfStore =
    "zreg-store 1\r\nK HKLM\\Software\r\nK HKLM\\Software\\Other\r\nV Path 1 433a5c4f00\r\n"
    "K HKLM\\Software\\Kelvane\r\n";

TEST_F(Registry, AStoreWithCrLfLineEndsReadsAsOneWithLf) {
  putBytes(reg.file(), kCrLfStore);
  // The data 433a5c4f00 is 43 C, 3a colon, 5c backslash, 4f O and a closing zero; the CR after it
  // must not count as data.
  EXPECT_EQ(reg.queryString(HKLM, "Software\\Other", "Path"), "C:\\O");
  // The file lists Other first, but the names come back sorted, and without a trailing CR.
  EXPECT_EQ(reg.subKeys(HKLM, "Software"), (std::vector<std::string>{"Kelvane", "Other"}));
  // A change rewrites the store, so this also shows that CR LF doesn't count as damage and that
  // the other key's value survives.
  ASSERT_EQ(reg.setString(HKLM, "Software\\Kelvane", "Root", "C:\\K"), 0);
  EXPECT_EQ(reg.queryString(HKLM, "Software\\Other", "Path"), "C:\\O");
  EXPECT_EQ(reg.queryString(HKLM, "Software\\Kelvane", "Root"), "C:\\K");
}

// A rewrite can only put back what was parsed, so lines that were not understood would be lost.
// Each kind of change must therefore fail with kErrorBadDb and leave the bytes as they were, while
// reads still give what could be parsed.
TEST_F(Registry, AStoreThatIsNotReadWholeIsNeverRewritten) {
  // Every entry holds the same Path value, so one query serves them all; they differ only in what
  // makes the store unacceptable.
  const struct {
    const char* name;
    std::string store;
  } stores[] = {
      {"a damaged value line", "zreg-store 1\nK HKLM\\Software\\Other\nV Path 1 433a5c4f00\nV broken\n"},
      {"a line of another form", "zreg-store 1\nK HKLM\\Software\\Other\nV Path 1 433a5c4f00\nX y\n"},
      {"another store format", "zreg-store 2\nK HKLM\\Software\\Other\nV Path 1 433a5c4f00\n"},
      {"no header", "K HKLM\\Software\\Other\nV Path 1 433a5c4f00\n"},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.name);
    putBytes(reg.file(), s.store);
    EXPECT_EQ(reg.queryString(HKLM, "Software\\Other", "Path"), "C:\\O") << "read as far as it goes";
    EXPECT_EQ(reg.createKey(HKLM, "Software\\Kelvane"), static_cast<long>(kErrorBadDb));
    EXPECT_EQ(reg.setString(HKLM, "Software\\Other", "Path", "x"), static_cast<long>(kErrorBadDb));
    EXPECT_EQ(reg.deleteValue(HKLM, "Software\\Other", "Path"), static_cast<long>(kErrorBadDb));
    EXPECT_EQ(reg.deleteTree(HKLM, "Software\\Other"), static_cast<long>(kErrorBadDb));
    EXPECT_EQ(bytesOf(reg.file()), s.store);
  }
}

TEST_F(Registry, NamesCompareWithoutCaseBeyondAscii) {
  // C3 A4 is the UTF-8 form of ä and C3 84 that of Ä, so the second createKey finds the existing
  // key and adds none.
  ASSERT_EQ(reg.createKey(HKLM, "Software\\Ger\xC3\xA4te"), 0);
  ASSERT_EQ(reg.createKey(HKLM, "SOFTWARE\\GER\xC3\x84TE"), 0);
  EXPECT_EQ(reg.subKeys(HKLM, "Software"), std::vector<std::string>{"Ger\xC3\xA4te"});
  // The literal is split before the e because a hex escape takes every hex digit that follows;
  // unsplit, \x9F would swallow the letter. The t in the key name is no hex digit and needs no
  // split.
  ASSERT_EQ(reg.setString(HKLM, "Software\\Ger\xC3\xA4te", "Gr\xC3\xB6\xC3\x9F" "e", "1"), 0);
  ASSERT_EQ(reg.setString(HKLM, "Software\\GER\xC3\x84TE", "GR\xC3\x96\xC3\x9F" "E", "2"), 0);
  auto vals = reg.values(HKLM, "Software\\ger\xC3\xA4te");
  ASSERT_TRUE(vals.has_value());
  ASSERT_EQ(vals->size(), 1u);
  EXPECT_EQ((*vals)[0].name, "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(reg.queryString(HKLM, "software\\GER\xC3\x84TE", "gr\xC3\xB6\xC3\x9F" "e"), "2");
  // A dotless i is an I, as the platform's upper case makes it; other
  // letters stay apart.
  ASSERT_EQ(reg.setDword(HKLM, "Software\\Ger\xC3\xA4te", "\xC4\xB1" "d", 5), 0);
  EXPECT_EQ(reg.queryDword(HKLM, "Software\\Ger\xC3\xA4te", "ID"), 5u);
  // C3 AF is ï, which must not be folded to a plain I.
  EXPECT_EQ(reg.queryDword(HKLM, "Software\\Ger\xC3\xA4te", "\xC3\xAF" "d"), std::nullopt);
}

// A store cut short at any length: what is left of a line is no entry (no
// shorter value, no shorter name), and while the last line lacks its line
// end no change is written.
TEST_F(Registry, AStoreCutShortGivesNoShorterValue) {
  // The issue's forms first: a REG_SZ cut after an even number of digits, a
  // REG_DWORD cut to two bytes.
  const std::string full = "zreg-store 1\nK HKLM\\Software\nK HKLM\\Software\\Other\nV Path 1 433a5c4f00\n"
                           "V Level 4 07000000\n";
  // The first cut drops "4f00" and the line end, leaving 433a5c, three whole bytes that would
  // still decode. The second leaves 0700 of the DWORD's 07000000.
  const std::string issueCuts[] = {full.substr(0, full.find("V Level") - 5), full.substr(0, full.size() - 5)};
  for (const auto& cut : issueCuts) {
    SCOPED_TRACE(cut);
    putBytes(reg.file(), cut);
    EXPECT_NE(reg.queryString(HKLM, "Software\\Other", "Path"), "C:");
    // Level is absent from the first cut and half written in the second; both must read as
    // missing, not as a shorter value.
    auto level = reg.queryValue(HKLM, "Software\\Other", "Level");
    EXPECT_FALSE(level.has_value());
    EXPECT_EQ(reg.setDword(HKLM, "Software\\Other", "Level", 3), static_cast<long>(kErrorBadDb));
    EXPECT_EQ(bytesOf(reg.file()), cut);
  }
  // Every length.
  for (size_t n = 1; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    // n starts at 1, so cut.back() below always has a character, and stops one short of the full
    // text, where only the last line feed is missing.
    const std::string cut = full.substr(0, n);
    putBytes(reg.file(), cut);
    auto path = reg.queryValue(HKLM, "Software\\Other", "Path");
    auto level = reg.queryValue(HKLM, "Software\\Other", "Level");
    if (path) {
      // queryValue returns the raw bytes, so the string's closing zero is part of the result.
      EXPECT_EQ(path->data, (std::vector<uint8_t>{'C', ':', '\\', 'O', 0}));
    }
    if (level) {
      EXPECT_EQ(level->data, (std::vector<uint8_t>{7, 0, 0, 0}));
    }
    // Early cuts have no key yet, and an empty list passes. A name that does appear must be whole:
    // a cut in the middle of "Software" may not give a key called "Soft".
    const auto top = reg.subKeys(HKLM, "").value_or(std::vector<std::string>{});
    for (const auto& key : top) EXPECT_EQ(key, "Software");
    const auto below = reg.subKeys(HKLM, "Software").value_or(std::vector<std::string>{});
    for (const auto& key : below) EXPECT_EQ(key, "Other");
    // Cuts that fall right after a line feed hold only whole lines, so nothing is asserted about
    // changes to them.
    if (cut.back() != '\n') {
      EXPECT_EQ(reg.createKey(HKLM, "Software\\Kelvane"), static_cast<long>(kErrorBadDb));
      EXPECT_EQ(bytesOf(reg.file()), cut);
    }
  }
}

TEST(Zreg, AStoreWithCrLfLineEndsKeepsEveryValueAndOneNotReadWholeIsKept) {
  // Runs the tool through the shell with its output discarded; the result is 0 only when the tool
  // exits with 0.
  auto run = [](const std::string& args) {
    std::string cmd = std::string(ZV_ZREG) + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  // The tool and RegistryStore::machine() work on the same file, which is how the test can prepare
  // it and check the outcome.
  const auto store = RegistryStore::machine().file();
  putBytes(store, kCrLfStore);
  // The single quotes make the shell pass the backslash in C:\K unchanged.
  EXPECT_EQ(run("add \"HKLM\\Software\\Kelvane\" /v Root /t REG_SZ /d 'C:\\K' /f"), 0);
  auto reg = RegistryStore::machine();
  EXPECT_EQ(reg.queryString(HKLM, "Software\\Other", "Path"), "C:\\O");
  EXPECT_EQ(reg.queryString(HKLM, "Software\\Kelvane", "Root"), "C:\\K");
  const std::string damaged = kCrLfStore + "V broken\r\n";
  putBytes(store, damaged);
  // Neither overwriting a value nor adding a key may succeed on the damaged store, and the tool
  // has to report that in its exit status.
  EXPECT_NE(run("add \"HKLM\\Software\\Kelvane\" /v Root /t REG_SZ /d 'C:\\New' /f"), 0);
  EXPECT_NE(run("add \"HKLM\\Software\\Third\""), 0);
  EXPECT_EQ(bytesOf(store), damaged);
  // The next Zreg test changes the same file and would be refused if the damaged store stayed
  // behind.
  std::filesystem::remove(store);
}

TEST(Zreg, AddQueryDeleteThroughTheTool) {
  auto run = [](const std::string& args) {
    std::string cmd = std::string(ZV_ZREG) + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(run("add \"HKLM\\Software\\Z\" /v Lib /t REG_SZ /d \"/a b/lib.so\" /f"), 0);
  EXPECT_EQ(run("add \"HKLM\\Software\\Z\" /v N /t REG_DWORD /d 0x10 /f"), 0);
  // Data that isn't a number must fail and leave the earlier value, which still reads as 16 (0x10)
  // below.
  EXPECT_NE(run("add \"HKLM\\Software\\Z\" /v N /t REG_DWORD /d nope /f"), 0);
  auto reg = RegistryStore::machine();
  EXPECT_EQ(reg.queryString(HKLM, "Software\\Z", "Lib"), "/a b/lib.so");
  EXPECT_EQ(reg.queryDword(HKLM, "Software\\Z", "N"), 16u);
  EXPECT_EQ(run("query \"HKLM\\Software\\Z\" /v lib"), 0);
  EXPECT_NE(run("query \"HKLM\\Software\\Z\" /v missing"), 0);
  EXPECT_EQ(run("delete \"HKLM\\Software\\Z\" /v N /f"), 0);
  // reg was obtained before the tool deleted N, so a query has to reflect changes made by another
  // process in the meantime.
  EXPECT_FALSE(reg.queryDword(HKLM, "Software\\Z", "N"));
  // Without /v the key itself is deleted, along with the Lib value it still holds.
  EXPECT_EQ(run("delete \"HKLM\\Software\\Z\" /f"), 0);
  EXPECT_FALSE(reg.keyExists(HKLM, "Software\\Z"));
  // An unknown hive name is an error, not an empty result.
  EXPECT_NE(run("query \"HKXX\\Software\""), 0);
}

}  // namespace
