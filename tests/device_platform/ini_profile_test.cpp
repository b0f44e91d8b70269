#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

#include "platform/ini_profile.h"
#include "tests/support/test_support.h"

using namespace zv::platform;

TEST(IniProfile, SectionsInFileOrderAndValuesTrimmed) {
  auto file = zv::test::freshDir("ini") / "static.ini";
  std::ofstream(file, std::ios::binary)
      << "\xEF\xBB\xBF; static devices\r\n"
         "[device-b]\r\n"
         "  IpAddress =  \"10.0.0.2\"  \r\n"
         "[device-a]\n"
         ";IpAddress=10.9.9.9\n"
         "other=1\n"
         "[DEVICE-B]\n"
         "ipaddress=late\n"
         "[]\n"
         "[broken\n"
         "junk line\n";
  EXPECT_EQ(iniSectionNames(file), (std::vector<std::string>{"device-b", "device-a"}));
  EXPECT_EQ(iniString(file, "DEVICE-b", "ipADDRESS", 199), "10.0.0.2");
  EXPECT_EQ(iniString(file, "device-a", "IpAddress", 199), std::nullopt);
  EXPECT_EQ(iniString(file, "device-a", "other", 199), "1");
  EXPECT_EQ(iniString(file, "device-b", "IpAddress", 3), "10.");
  EXPECT_TRUE(iniSectionNames(file.parent_path() / "missing.ini").empty());
  EXPECT_TRUE(iniSectionNames("").empty());
}

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// UTF-16 LE bytes (with the byte-order mark) of an ASCII or Latin-1 text.
std::string utf16le(const std::string& latin1) {
  std::string out = "\xFF\xFE";
  for (unsigned char c : latin1) {
    out.push_back(static_cast<char>(c));
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(IniProfile, ReadsUtf16AndNamesAsTheProfileFunctionsDo) {
  auto dir = zv::test::freshDir("ini16");
  // "[Geräte]", "Über=1", "[device-a]", "IpAddress = 10.0.0.7" in UTF-16 LE.
  writeAll(dir / "u16.ini", utf16le("[Ger\xE4te]\r\n\xDC" "ber=1\r\n[ device-a ]\r\nIpAddress = 10.0.0.7\r\n"));
  EXPECT_EQ(iniSectionNames(dir / "u16.ini"), (std::vector<std::string>{"Ger\xC3\xA4te", "device-a"}));
  EXPECT_EQ(iniString(dir / "u16.ini", " GER\xC3\x84TE ", "\xC3\xBC" "BER", 10), "1");
  EXPECT_EQ(iniString(dir / "u16.ini", "DEVICE-A", " ipaddress ", 199), "10.0.0.7");
  EXPECT_EQ(iniKeyNames(dir / "u16.ini", "ger\xC3\xA4te"), std::vector<std::string>{"\xC3\x9C" "ber"});
}

TEST(IniProfile, AWriteChangesOnlyItsLineAndKeepsTheFilesForm) {
  const std::string bom8 = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string before;  // "" for a file that does not exist
    std::string section, key, value;
    std::string after;   // == before for a refused write
    bool written;
  } cases[] = {
      {"LF stays LF", "[S]\nA=1\nB=2\n", "S", "B", "3", "[S]\nA=1\nB=3\n", true},
      {"a new key ends as the file's lines", "; c \r\n[S]\nA = 1 \n[T]\nx=y", "T", "z", "1",
       "; c \r\n[S]\nA = 1 \n[T]\nx=y\r\nz=1\r\n", true},
      {"a new key in an LF file", "[S]\nA=1\n\n[T]\n", "S", "C", "3", "[S]\nA=1\nC=3\n\n[T]\n", true},
      {"a UTF-8 byte-order mark stays", bom8 + "[S]\r\nA=1\r\n", "S", "A", "2", bom8 + "[S]\r\nA=2\r\n", true},
      {"blanks around the names", "[S]\r\nA=1\r\n", " S ", "\tA ", "2", "[S]\r\nA=2\r\n", true},
      {"case of non-ASCII letters", "[Ger\xC3\xA4te]\r\n\xC3\x9C" "ber=1\r\n", "GER\xC3\x84TE", "\xC3\xBC" "ber", "2",
       "[Ger\xC3\xA4te]\r\n\xC3\x9C" "ber=2\r\n", true},
      {"a new section keeps the names' own form", "[S]\nA=1\n", " New ", " K ", "v", "[S]\nA=1\n[New]\nK=v\n", true},
      {"a new file", "", "S", "A", "1", "[S]\r\nA=1\r\n", true},
      {"UTF-16 LE stays UTF-16 LE", utf16le("[S]\r\nA=1\r\n[\xDC]\r\nx=1\r\n"), "s", "a", "2",
       utf16le("[S]\r\nA=2\r\n[\xDC]\r\nx=1\r\n"), true},
      {"UTF-16 LE, a new section", utf16le("[S]\nA=1\n"), "\xC3\x9C", "K", "\xC3\xA4",
       utf16le("[S]\nA=1\n[\xDC]\nK=\xE4\n"), true},
      {"a key beginning with ';'", "[S]\r\nA=1\r\n", "S", ";A", "2", "[S]\r\nA=1\r\n", false},
      {"a key beginning with ';' after a blank", "[S]\r\nA=1\r\n", "S", " ;A", "2", "[S]\r\nA=1\r\n", false},
      {"a blank key", "[S]\r\nA=1\r\n", "S", "  ", "2", "[S]\r\nA=1\r\n", false},
      {"a value with a line break", "[S]\r\nA=1\r\n", "S", "A", "2\r\n[T]", "[S]\r\nA=1\r\n", false},
      {"bytes that are no UTF-8", "[S]\r\nA=\xFC\r\n", "S", "B", "2", "[S]\r\nA=\xFC\r\n", false},
      {"UTF-16 BE", std::string("\xFE\xFF\0[\0S\0]", 8), "S", "A", "1", std::string("\xFE\xFF\0[\0S\0]", 8), false},
      {"UTF-16 LE of an odd length", utf16le("[S]\r\n") + "A", "S", "A", "1", utf16le("[S]\r\n") + "A", false},
      {"UTF-16 without its mark", std::string("[\0S\0]\0", 6), "S", "A", "1", std::string("[\0S\0]\0", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = zv::test::freshDir("iniw");
    if (!c.before.empty()) writeAll(dir / "f.ini", c.before);
    EXPECT_EQ(iniWriteString(dir / "f.ini", c.section, c.key, c.value), c.written);
    EXPECT_EQ(readAll(dir / "f.ini"), c.after);
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"f.ini"});
    if (c.written) {
      EXPECT_EQ(iniString(dir / "f.ini", c.section, c.key, 99), c.value);
    }
  }
}

TEST(IniProfile, AWriteGoesThroughAFileOfItsOwnAndKeepsTheMode) {
  auto dir = zv::test::freshDir("initmp");
  const std::string ini = "[S]\r\nA=1\r\n";
  writeAll(dir / "f.ini", ini);
  ::chmod((dir / "f.ini").c_str(), 0600);
  writeAll(dir / "target", "another file");
  std::filesystem::create_symlink(dir / "target", dir / "f.ini.tmp");
  ASSERT_TRUE(iniWriteString(dir / "f.ini", "S", "A", "2"));
  EXPECT_EQ(readAll(dir / "f.ini"), "[S]\r\nA=2\r\n");
  EXPECT_EQ(readAll(dir / "target"), "another file");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "f.ini.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nor is a file of that name taken.
  std::filesystem::remove(dir / "f.ini.tmp");
  writeAll(dir / "f.ini.tmp", "kept");
  ASSERT_TRUE(iniWriteString(dir / "f.ini", "S", "A", "3"));
  EXPECT_EQ(readAll(dir / "f.ini.tmp"), "kept");
  EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"f.ini", "f.ini.tmp", "target"}));
}
