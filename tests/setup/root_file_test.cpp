// instlaunch's text operations on the root description file, the logs of
// the embedded setup and the install count, as fixture tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "platform/win_path.h"
#include "platform/zelvorn_root.h"
#include "setup/common/root_file_text.h"
#include "setup/front_end/registry_entries.h"
#include "setup/common/install_log.h"
#include "setup/front_end/root_file.h"
#include "setup/front_end/silent_modes.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/stopped_holder.h"

using namespace zv::setup;
using namespace zv::test;
namespace pf = zv::platform;

namespace {

const char* kRoot = "C:\\ProgramData\\D-PDU API\\pdu_api_root.xml";

std::string entry(const std::string& name, const std::string& supplier = "Kelvane AG",
                  const std::string& lib = "file:///C:/G/daxel/PDUAPI_KelvaneAG_1.20.041.dll") {
  return "  <MVCI_PDU_API>\r\n    <SHORT_NAME>" + name + "</SHORT_NAME>\r\n    <SUPPLIER_NAME>" + supplier +
         "</SUPPLIER_NAME>\r\n    <LIBRARY_FILE URI=\"" + lib + "\"/>\r\n  </MVCI_PDU_API>\r\n";
}

std::string rootText(const std::string& entries) {
  return "<?xml version=\"1.0\"?>\r\n<MVCI_PDU_API_ROOT MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n" + entries +
         "</MVCI_PDU_API_ROOT>\r\n";
}

std::string withoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// What the writes left beside the root file of their temporary files.
int temporaryFilesBesideTheRootFile() {
  auto folder = pf::mapWindowsPath("C:\\ProgramData\\D-PDU API");
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(*folder)) {
    n += e.path().extension() == ".XRDtemp" ? 1 : 0;
  }
  return n;
}

class RootFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fixLogClock({2026, 3, 4, 5, 6, 7, 89});
    ASSERT_TRUE(LogOpen(LogMode::Fresh));
    pf::RegistryStore::machine().createKey(pf::RegHive::LocalMachine, "Software\\D-PDU API");
    pf::RegistryStore::machine().setString(pf::RegHive::LocalMachine, "Software\\D-PDU API", "Root File", kRoot);
  }
  void TearDown() override { LogClose(); }
};

}  // namespace

TEST_F(RootFile, LookUpsMatchWholeNamesOutsideComments) {
  putFile("C:\\G\\daxel\\x", "");
  putFile(kRoot, rootText("  <!--" + entry("Hidden") + "-->\r\n" + entry("", "Other Ltd") + entry("ABC_2") +
                          entry("ABC", "Kelvane AG", "file:///C:/G/R&amp;D/daxel/x.dll")));
  EXPECT_FALSE(getLibPathByShortName("Hidden"));
  EXPECT_FALSE(getLibPathByShortName("AB"));
  // An empty SHORT_NAME of another vendor does not hide the entries behind it.
  EXPECT_EQ(getLibPathByShortName("ABC_2").value_or("none"), "C:\\G\\daxel");
  EXPECT_EQ(getLibPathByShortName("ABC").value_or("none"), "C:\\G\\R&D\\daxel");
  EXPECT_TRUE(isVersionInRootFile());

  putFile(kRoot, rootText(entry("X", "Kelvane AG", "file:///C:/G/daxel/PDUAPI_KelvaneAG_1.20.030.dll") +
                          "  <!--" + entry("Y") + "-->\r\n"));
  EXPECT_FALSE(isVersionInRootFile());
  putFile(kRoot, rootText("  <MVCI_PDU_API>\r\n    <SHORT_NAME>Open\r\n"));
  EXPECT_FALSE(getLibPathByShortName("Open"));
}

TEST_F(RootFile, CuttingAnEntryKeepsEveryOtherByte) {
  const std::string a = entry("A"), b = entry("B"), c = entry("C");
  const std::string comment = "  <!-- keep me -->\r\n";
  struct Row {
    const char* name;
    std::string expected;
  } rows[] = {
      {"A", rootText(comment + b + c)},
      {"B", rootText(comment + a + c)},
      {"C", rootText(comment + a + b)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    putFile(kRoot, rootText(comment + a + b + c));
    EXPECT_TRUE(removeShortNameFromRootFile(row.name));
    EXPECT_EQ(readFile(kRoot), row.expected);
    EXPECT_EQ(temporaryFilesBesideTheRootFile(), 0);
  }
  putFile(kRoot, rootText(a));
  EXPECT_FALSE(removeShortNameFromRootFile("Z"));
  EXPECT_EQ(readFile(kRoot), rootText(a));
}

TEST_F(RootFile, SetupLogsReadTheSameInBothEncodings) {
  const std::string msi =
      "Property(S): ProductCode = {2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}\r\n"
      "MSI (s): Product: Kelvane D-PDU API for VCIs V1.20.041 -- Configuration completed successfully.\r\n";
  const std::string adv = "vcredist_x86.exe: Return code of launched file:  -3010\r\n";
  auto utf16 = [](const std::string& t) {
    std::string out = "\xFF\xFE";
    for (char ch : t) {
      out += ch;
      out += '\0';
    }
    return out;
  };
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    putFile("C:\\L\\msi.log", wide ? utf16(msi) : msi);
    putFile("C:\\L\\adv.log", wide ? utf16(adv) : adv);
    EXPECT_EQ(getProductCodeFromFile("C:\\L\\msi.log"), "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}");
    EXPECT_EQ(getInstallSummaryFromFile("C:\\L\\msi.log"), 1);
    EXPECT_EQ(getReturnCodeFromFile("C:\\L\\adv.log", "vcredist_x86.exe"), -3010);
    EXPECT_EQ(getReturnCodeFromFile("C:\\L\\adv.log", "vcredist10_x86.exe"), 0);
  }
  putFile("C:\\L\\msi.log", "ProductCode = {2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6}\r\n");
  EXPECT_EQ(getProductCodeFromFile("C:\\L\\msi.log"), "");
  EXPECT_EQ(getInstallSummaryFromFile("C:\\L\\none.log"), 0);
}

TEST_F(RootFile, InstallCountAndUpdateAbility) {
  struct Count {
    const char* text;
    bool ok;
    const char* after;
  } counts[] = {{"3", true, "4"},
                {"010", true, "9"},
                {"0x10", true, "17"},
                {"abc", false, "abc"},
                // The largest count the log line shows, and ones past it or
                // past what strtol holds: never wrapped.
                {"2147483646", true, "2147483647"},
                {"2147483647", false, "2147483647"},
                {"9223372036854775807", false, "9223372036854775807"},
                {"99999999999999999999", false, "99999999999999999999"}};
  for (const Count& c : counts) {
    putFile("C:\\G\\InstallCount.txt", c.text);
    EXPECT_EQ(increaseInstallCount("C:\\G"), c.ok) << c.text;
    EXPECT_EQ(readFile("C:\\G\\InstallCount.txt"), c.after);
  }
  EXPECT_FALSE(increaseInstallCount("C:\\Missing"));

  struct Version {
    const char* text;
    bool allowed, same, newer;
  } versions[] = {{"1.20.019", true, false, false}, {"1.20.040", true, false, false},
                  {"1.20.041", false, true, false}, {"1.20.042", false, false, true},
                  {"1.20.018", false, false, false}, {"1.21.030", false, false, false},
                  {"1.20.041\r\n", false, false, false}, {"1.20.+19", false, false, false}};
  for (const Version& v : versions) {
    bool same = true, newer = true;
    EXPECT_EQ(checkUpdateAbility(v.text, same, newer), v.allowed) << v.text;
    EXPECT_EQ(same, v.same) << v.text;
    EXPECT_EQ(newer, v.newer) << v.text;
  }
}

TEST(RootFileTags, AreKnownByTheirNameWhateverTheyCarry) {
  const struct {
    std::string text;
    TagKind kind;
    bool found;
  } rows[] = {
      {"<MVCI_PDU_API>", TagKind::Start, true},
      {"<MVCI_PDU_API >", TagKind::Start, true},
      {"<MVCI_PDU_API\n>", TagKind::Start, true},
      {"<MVCI_PDU_API\r\n\txmlns=\"urn:x\">", TagKind::Start, true},
      {"<MVCI_PDU_API note='a>b' other=\"c>d\">", TagKind::Start, true},
      {"<MVCI_PDU_API/>", TagKind::Start, true},
      {"<MVCI_PDU_API_ROOT>", TagKind::Start, false},
      {"<MVCI_PDU_APIX >", TagKind::Start, false},
      {"<MVCI_PDU_API", TagKind::Start, false},
      {"<MVCI_PDU_API note='>", TagKind::Start, false},
      {"<!-- <MVCI_PDU_API> -->", TagKind::Start, false},
      {"</MVCI_PDU_API>", TagKind::Start, false},
      {"</MVCI_PDU_API>", TagKind::End, true},
      {"</MVCI_PDU_API \r\n>", TagKind::End, true},
      {"</MVCI_PDU_API_ROOT>", TagKind::End, false},
      {"</MVCI_PDU_API x>", TagKind::End, false},
      {"<MVCI_PDU_API>", TagKind::End, false},
      // A namespace prefix is not part of the element's name.
      {"<o:MVCI_PDU_API xmlns:o=\"urn:o\">", TagKind::Start, true},
      {"</o:MVCI_PDU_API >", TagKind::End, true},
      {"<o:MVCI_PDU_API_ROOT>", TagKind::Start, false},
      {"<:MVCI_PDU_API>", TagKind::Start, false},
      // Markup that holds text, not tags.
      {"<![CDATA[ <MVCI_PDU_API> ]]>", TagKind::Start, false},
      {"<![CDATA[ </MVCI_PDU_API> ]]>", TagKind::End, false},
      {"<?note <MVCI_PDU_API> ?>", TagKind::Start, false},
      {"<!DOCTYPE r [ <!ENTITY e \"</MVCI_PDU_API>]>\"> <!-- ]> --> ]>", TagKind::End, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string text = "ab" + row.text + "cd";
    auto tag = findTag(text, "MVCI_PDU_API", row.kind);
    ASSERT_EQ(tag.has_value(), row.found);
    if (!tag) continue;
    EXPECT_EQ(tag->begin, 2u);
    EXPECT_EQ(tag->end, 2 + row.text.size());
    EXPECT_EQ(findTagBefore(text, "MVCI_PDU_API", row.kind, text.size())->begin, 2u);
    EXPECT_FALSE(findTagBefore(text, "MVCI_PDU_API", row.kind, 2));
  }
  EXPECT_TRUE(containsTag("<!-- <MVCI_PDU_API > -->", "MVCI_PDU_API", TagKind::Start));
  EXPECT_TRUE(containsTag("<![CDATA[<MVCI_PDU_API>]]>", "MVCI_PDU_API", TagKind::Start));
  // What follows hiding markup counts again; markup that never ends hides
  // the rest.
  EXPECT_EQ(findTag("<?a?><![CDATA[]]><!DOCTYPE r><MVCI_PDU_API>", "MVCI_PDU_API", TagKind::Start)->begin, 29u);
  EXPECT_FALSE(findTag("<![CDATA[ <MVCI_PDU_API>", "MVCI_PDU_API", TagKind::Start));
}

TEST(RootFileEncoding, WideTextIsToldFromEightBitText) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    const char* wide;  // null: 8-bit text
  } rows[] = {
      {"", nullptr},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", nullptr},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", nullptr},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", nullptr},
      {"<a/>\r\n\0\0"s, nullptr},  // NULs that only trail the text
      {"<a encoding=\"UTF-16\"/>", nullptr},  // no declaration
      {"\xFF\xFE<\0a\0/\0>\0"s, "UTF-16 LE"},
      {"\xFE\xFF\0<\0a\0/\0>"s, "UTF-16 BE"},
      {"\xFF\xFE\0\0<\0\0\0a\0\0\0"s, "UTF-32 LE"},
      {"\0\0\xFE\xFF\0\0\0<\0\0\0a"s, "UTF-32 BE"},
      {"\xFF\xFE"s, "UTF-16 LE"},
      {"<\0?\0x\0m\0l\0"s, "UTF-16 LE"},
      {"\0<\0?\0x\0m\0l"s, "UTF-16 BE"},
      {"<\0\0\0a\0\0\0"s, "UTF-32 LE"},
      {"\0\0\0<\0\0\0a"s, "UTF-32 BE"},
      // Stray NULs in 8-bit text: in a comment, before the root element,
      // before and after the first '<' without a wide pattern around it.
      {"<?xml version=\"1.0\"?>\r\n<!-- a\0b -->\r\n<a>\0</a>"s, nullptr},
      {"<?xml version=\"1.0\"?>\r\n\0<a/>"s, nullptr},
      {"\0<?xml version=\"1.0\"?><a/>"s, nullptr},
      {"\0\0<a/>"s, nullptr},
      {"<\0a/>"s, nullptr},
      {"\0\0\0 \0\0\0<\0\0\0?"s, "UTF-32 BE"},
      {"\0 \0<\0?\0x"s, "UTF-16 BE"},
      {"<?xml version='1.0' encoding='utf-16'?><a/>", "declared UTF-16"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UCS-4\" ?><a/>", "declared UCS-4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    auto wide = wideTextEncoding(row.bytes);
    ASSERT_EQ(wide.has_value(), row.wide != nullptr);
    if (wide) {
      EXPECT_EQ(*wide, row.wide);
    }
  }
}

TEST_F(RootFile, OtherVendorsTagFormsNeitherHideNorLoseEntries) {
  // Every tag the look-ups and the cut rely on, written with blanks or
  // attributes after its name.
  auto odd = [](const std::string& name, const std::string& supplier, const std::string& lib) {
    return "  <MVCI_PDU_API xmlns=\"urn:other\">\r\n    <SHORT_NAME >" + name + "</SHORT_NAME\r\n    >\r\n"
           "    <SUPPLIER_NAME\tlang='de'>" + supplier + "</SUPPLIER_NAME >\r\n    <LIBRARY_FILE\r\n      URI=\"" + lib +
           "\"/>\r\n  </MVCI_PDU_API\r\n  >\r\n";
  };
  const std::string a = odd("A", "Other Ltd", "file:///C:/O/a.dll");
  const std::string b = odd("B", "Kelvane AG", "file:///C:/G/daxel/PDUAPI_KelvaneAG_1.20.041.dll");
  const std::string c = entry("C");
  putFile(kRoot, rootText(a + b + c));
  EXPECT_EQ(getLibPathByShortName("B").value_or("none"), "C:\\G\\daxel");
  EXPECT_TRUE(isVersionInRootFile());
  // Cutting the entry after an odd one takes its own start tag, never the
  // one of the entry before it.
  EXPECT_TRUE(removeShortNameFromRootFile("C"));
  EXPECT_EQ(readFile(kRoot), rootText(a + b));
  EXPECT_TRUE(removeShortNameFromRootFile("A"));
  EXPECT_EQ(readFile(kRoot), rootText(b));
}

// A SHORT_NAME element that stands outside every entry (another vendor's
// markup between the entries) names no entry: only the entry that holds the
// name between its own tags goes, whole, and nothing of the other vendor's.
TEST_F(RootFile, ANameOutsideEveryEntryTakesNothingWithIt) {
  const std::string other = entry("O", "Other Ltd", "file:///C:/O/o.dll");
  const std::string outside = "  <SHORT_NAME>Ours</SHORT_NAME>\r\n";
  const std::string ours = entry("Ours");
  struct Row {
    const char* name;
    std::string before, after;
    bool removed;
  } rows[] = {
      {"after another vendor's entry, then ours", rootText(other + outside + ours), rootText(other + outside), true},
      {"ours first, then the stray name", rootText(ours + other + outside), rootText(other + outside), true},
      {"only the stray name", rootText(other + outside), rootText(other + outside), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    putFile(kRoot, row.before);
    EXPECT_EQ(removeShortNameFromRootFile("Ours"), row.removed);
    EXPECT_EQ(readFile(kRoot), row.after);
  }
}

// Another run that holds the root-file lock and is stopped keeps the
// removal waiting no longer than the lock's bound: it fails, logs why, and
// the root file stays as it was; once the holder is gone, the removal works.
TEST_F(RootFile, AStoppedHolderOfTheRootFileLockMakesTheRemovalFailWithinItsBound) {
  const std::string before = rootText(entry("Ours") + entry("O", "Other Ltd"));
  putFile(kRoot, before);
  zv::test::StoppedHolder holder([] {
    RootFileLock lock;
    if (lock.ok()) zv::test::stopHere();
  });
  ASSERT_TRUE(holder.stopped());
  EXPECT_EQ(zv::test::exitCodeWithin(std::chrono::seconds(30),
                                     [] { return removeShortNameFromRootFile("Ours") ? 1 : 0; }),
            0);
  EXPECT_EQ(readFile(kRoot), before);
  holder.gone();
  EXPECT_TRUE(removeShortNameFromRootFile("Ours"));
  EXPECT_EQ(readFile(kRoot), rootText(entry("O", "Other Ltd")));
  EXPECT_NE(installLogText().find("Locking the D-PDU API root file failed with error 1460"), std::string::npos);
}

// Only an entry's own SHORT_NAME (its direct child) names it: the same text
// nested deeper in another vendor's entry names neither that entry nor its
// library, and never stops the search for ours.
TEST_F(RootFile, ANameNestedInAnotherVendorsEntryNamesNoEntry) {
  const std::string nested =
      "  <MVCI_PDU_API>\r\n    <SHORT_NAME>O</SHORT_NAME>\r\n    <VENDOR_DATA>\r\n"
      "      <SHORT_NAME>Ours</SHORT_NAME>\r\n    </VENDOR_DATA>\r\n"
      "    <LIBRARY_FILE URI=\"file:///C:/O/o.dll\"/>\r\n  </MVCI_PDU_API>\r\n";
  const std::string first = "  <MVCI_PDU_API>\r\n    <VENDOR_DATA><SHORT_NAME>Ours</SHORT_NAME></VENDOR_DATA>\r\n"
                            "    <SHORT_NAME>P</SHORT_NAME>\r\n  </MVCI_PDU_API>\r\n";
  const std::string ours = entry("Ours");
  struct Row {
    const char* name;
    std::string before, after;
    bool removed;
    const char* library;
  } rows[] = {
      {"only the nested name", rootText(nested), rootText(nested), false, "none"},
      {"the nested name, then ours", rootText(nested + ours), rootText(nested), true, "C:\\G\\daxel"},
      {"ours, then the nested name", rootText(ours + nested), rootText(nested), true, "C:\\G\\daxel"},
      {"nested before the other's own name, then ours", rootText(first + ours), rootText(first), true,
       "C:\\G\\daxel"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    putFile(kRoot, row.before);
    EXPECT_EQ(getLibPathByShortName("Ours").value_or("none"), row.library);
    EXPECT_EQ(removeShortNameFromRootFile("Ours"), row.removed);
    EXPECT_EQ(readFile(kRoot), row.after);
  }
}

TEST_F(RootFile, MarkupThatHidesTagsAndPrefixedNamesNeitherHideNorLoseEntries) {
  // Another vendor's entry in its own namespace, and one whose CDATA and
  // processing instruction hold tag-like text with our short name.
  const std::string prefixed =
      "  <o:MVCI_PDU_API xmlns:o=\"urn:o\">\r\n    <o:SHORT_NAME>P</o:SHORT_NAME>\r\n"
      "    <o:LIBRARY_FILE URI=\"file:///C:/O/p.dll\"/>\r\n  </o:MVCI_PDU_API>\r\n";
  const std::string hiding =
      "  <MVCI_PDU_API>\r\n    <SHORT_NAME>H</SHORT_NAME>\r\n"
      "    <DESCRIPTION><![CDATA[</MVCI_PDU_API><MVCI_PDU_API><SHORT_NAME>C</SHORT_NAME>]]></DESCRIPTION>\r\n"
      "    <?note </MVCI_PDU_API> ?>\r\n  </MVCI_PDU_API>\r\n";
  // Our own entry with its library URI in single quotes: the value is the
  // element's own, not the next double-quoted one.
  const std::string single =
      "  <MVCI_PDU_API>\r\n    <SHORT_NAME>C</SHORT_NAME>\r\n    <SUPPLIER_NAME>Kelvane AG</SUPPLIER_NAME>\r\n"
      "    <LIBRARY_FILE URI='file:///C:/S/daxel/PDUAPI_KelvaneAG_1.20.041.dll'/>\r\n"
      "    <MODULE_DESCRIPTION_FILE URI=\"file:///C:/Wrong/m.xml\"/>\r\n  </MVCI_PDU_API>\r\n";
  putFile(kRoot, rootText(prefixed + hiding + single));
  EXPECT_EQ(getLibPathByShortName("P").value_or("none"), "C:\\O");
  EXPECT_EQ(getLibPathByShortName("C").value_or("none"), "C:\\S\\daxel");
  EXPECT_TRUE(isVersionInRootFile());
  EXPECT_TRUE(removeShortNameFromRootFile("C"));
  EXPECT_EQ(readFile(kRoot), rootText(prefixed + hiding));
  EXPECT_TRUE(removeShortNameFromRootFile("H"));
  EXPECT_EQ(readFile(kRoot), rootText(prefixed));
  EXPECT_TRUE(removeShortNameFromRootFile("P"));
  EXPECT_EQ(readFile(kRoot), rootText(""));
  // A LIBRARY_FILE without a quoted value of its own names no library.
  putFile(kRoot, rootText("  <MVCI_PDU_API>\r\n    <SHORT_NAME>N</SHORT_NAME>\r\n    <LIBRARY_FILE/>\r\n"
                          "    <MODULE_DESCRIPTION_FILE URI=\"file:///C:/Wrong/m.xml\"/>\r\n  </MVCI_PDU_API>\r\n"));
  EXPECT_FALSE(getLibPathByShortName("N"));
}

TEST_F(RootFile, RegistryAndShellFolderFailuresLogTheCodeTheCallGave) {
  // A registry store that cannot be read: the code of that failure, not
  // the one of a missing key.
  std::filesystem::path store = pf::RegistryStore::machine().file();
  EXPECT_TRUE(getRegString("Software\\D-PDU API", "Missing") == std::nullopt);
  EXPECT_NE(installLogText().find("failed with error 2: "), std::string::npos);
  std::filesystem::rename(store, store.string() + ".saved");
  std::filesystem::create_directory(store);
  EXPECT_FALSE(getRegString("Software\\D-PDU API", "Root File"));
  EXPECT_FALSE(refreshDriverRegistryValues());
  const std::string log = withoutCr(installLogText());
  EXPECT_NE(log.find("RegGetValue\n failed with error 5: "), std::string::npos) << log;
  EXPECT_NE(log.find("setting driver registry value (DriverDataDir)\n failed with error 5: "), std::string::npos)
      << log;
  std::filesystem::remove(store);
  std::filesystem::rename(store.string() + ".saved", store);

  // A shell that names no Windows folder, and an application-data folder
  // that cannot be created because its name is too long.
  const struct {
    std::string ini;
    std::string line;
  } rows[] = {
      {"Windows=\n", "getting Windows directory.\n failed with error 2: "},
      {"Windows=Windows\n", "getting Windows directory.\n failed with error 123: "},
      {"CommonAppData=C:\\" + std::string(300, 'n') + "\n", "getting appdata directory.\n failed with error 206: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    putFile("C:\\Windows\\win.ini", "");
    std::ofstream(zv::platform::rootDir() / "shell_folders.ini") << row.ini;
    applyDriverHotfix();
    EXPECT_NE(withoutCr(installLogText()).find(row.line), std::string::npos) << installLogText();
  }
}
