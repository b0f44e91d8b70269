#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/ini_profile.h"
#include "platform/wide_text.h"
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
      {"8-bit text of the ANSI code page", "[S]\r\nA=\xFC\r\n", "S", "B", "\xC3\xA4", "[S]\r\nA=\xFC\r\nB=\xE4\r\n",
       true},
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

TEST(IniProfile, AWriteTakesNoOtherFileAndKeepsTheMode) {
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

// WritePrivateProfileString's stand-in on the files other programs leave:
// every encoding and line end, files that are read-only, held, linked or
// written by another writer at the same moment.

namespace {

enum class Enc { Utf8, Utf8Bom, Utf16Bom, Ansi };

// The file's bytes of a UTF-8 text in `enc`.
std::string bytesOf(Enc enc, const std::string& text) {
  switch (enc) {
    case Enc::Utf8: return text;
    case Enc::Utf8Bom: return "\xEF\xBB\xBF" + text;
    case Enc::Ansi: {
      std::string out;
      EXPECT_TRUE(ansiFromUtf8(text, out));
      return out;
    }
    case Enc::Utf16Bom: {
      std::string out = "\xFF\xFE";
      for (char16_t u : utf16FromUtf8(text)) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
      }
      return out;
    }
  }
  return text;
}

std::string joined(const std::vector<std::string>& lines, const std::vector<std::string>& ends) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + ends[i];
  return out;
}

}  // namespace

TEST(IniWrite, ALoneCrEndsALineAndTheValueReadsBack) {
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"old Mac line ends", "[Settings]\rPath=old\r", "[Settings]\rPath=new\r"},
      {"a cut CR LF at the end", "[Settings]\r\nLevel=3\r", "[Settings]\r\nLevel=3\rPath=new\r\n"},
      {"a lone CR amid CR LF", "[Settings]\r\nA=1\rLevel=3\r\n", "[Settings]\r\nA=1\rLevel=3\r\nPath=new\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = zv::test::freshDir("inicr") / "d-pduapi.ini";
    writeAll(file, c.before);
    ASSERT_TRUE(iniWriteString(file, "Settings", "Path", "new"));
    EXPECT_EQ(readAll(file), c.after);
    EXPECT_EQ(iniString(file, "Settings", "Path", 99), "new");
    EXPECT_EQ(iniSectionNames(file), std::vector<std::string>{"Settings"});
  }
}

TEST(IniWrite, TwoWritersAtOnceKeepBothEntries) {
  auto dir = zv::test::freshDir("iniconc");
  int lost = 0;
  for (int round = 0; round < 200; ++round) {
    auto file = dir / (std::string("r").append(std::to_string(round)).append(".ini"));
    writeAll(file, "[S]\r\nX=0\r\n");
    std::atomic<int> ready{0};
    bool ok[2] = {false, false};
    auto writer = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      ok[i] = iniWriteString(file, "S", i == 0 ? "A" : "B", std::to_string(round));
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    ASSERT_TRUE(ok[0] && ok[1]);
    if (iniString(file, "S", "A", 9) != std::to_string(round) || iniString(file, "S", "B", 9) != std::to_string(round)) {
      ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
  // Nothing of the writers stays beside the files.
  for (const auto& name : entriesOf(dir)) EXPECT_EQ(name.substr(name.size() - 4), ".ini") << name;
}

// Every encoding, line end and kind of file: a change of a value (with a
// character beyond ASCII) and a new section. Read-only and held files are
// refused and stay as they were; linked files are written through; the
// owner, the mode and every byte the write does not change stay.
TEST(IniWrite, EveryEncodingLineEndAndKindOfFile) {
  const struct {
    const char* name;
    Enc enc;
  } encodings[] = {{"UTF-8", Enc::Utf8}, {"UTF-8 with mark", Enc::Utf8Bom}, {"UTF-16 LE with mark", Enc::Utf16Bom},
                   {"ANSI", Enc::Ansi}};
  const struct {
    const char* name;
    std::vector<std::string> ends;
  } lineEnds[] = {{"CR LF", {"\r\n", "\r\n", "\r\n", "\r\n"}},
                  {"LF", {"\n", "\n", "\n", "\n"}},
                  {"CR", {"\r", "\r", "\r", "\r"}},
                  {"mixed", {"\n", "\r", "\r\n", "\r"}},
                  {"none at the end", {"\r\n", "\r\n", "\r\n", ""}}};
  enum Kind { Plain, ReadOnly, Held, SymLink, HardLink };
  const char* kinds[] = {"plain", "read-only", "held", "symbolic link", "hard link"};
  const std::vector<std::string> lines = {"; Einstellungen", "[Settings]", "Path=C:\\Users\\M\xC3\xBCller\\Daten",
                                          "Level=3"};
  for (const auto& e : encodings) {
    for (const auto& le : lineEnds) {
      for (int kind = Plain; kind <= HardLink; ++kind) {
        SCOPED_TRACE(std::string(e.name) + ", " + le.name + ", " + kinds[kind]);
        auto dir = zv::test::freshDir("inikinds");
        const auto file = dir / "d-pduapi.ini";
        const auto real = kind == SymLink || kind == HardLink ? dir / "real.ini" : file;
        const std::string before = bytesOf(e.enc, joined(lines, le.ends));
        writeAll(real, before);
        ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
        ASSERT_EQ(::chmod(real.c_str(), kind == ReadOnly ? 0444 : 0640), 0);
        if (kind == SymLink) std::filesystem::create_symlink("real.ini", file);
        if (kind == HardLink) std::filesystem::create_hard_link(real, file);
        WinFile holder;
        if (kind == Held) {
          ASSERT_TRUE(holder.openHost(file, kAccessWrite, kShareRead, Disposition::OpenExisting));
        }
        const bool refused = kind == ReadOnly || kind == Held;
        EXPECT_EQ(iniWriteString(file, "Settings", "path", "D:\\Gr\xC3\xB6\xC3\x9F" "e"), !refused);
        EXPECT_EQ(iniWriteString(file, "Other", "Mode", "fast"), !refused);
        std::vector<std::string> afterLines = lines;
        std::vector<std::string> afterEnds = le.ends;
        afterLines[2] = "Path=D:\\Gr\xC3\xB6\xC3\x9F" "e";
        if (afterEnds.back().empty()) afterEnds.back() = le.ends.front();
        afterLines.insert(afterLines.end(), {"[Other]", "Mode=fast"});
        afterEnds.insert(afterEnds.end(), 2, le.ends.front());
        const std::string after = refused ? before : bytesOf(e.enc, joined(afterLines, afterEnds));
        EXPECT_EQ(readAll(real), after);
        EXPECT_EQ(iniString(file, "settings", "PATH", 99),
                  refused ? "C:\\Users\\M\xC3\xBCller\\Daten" : "D:\\Gr\xC3\xB6\xC3\x9F" "e");
        EXPECT_EQ(iniString(file, "Settings", "Level", 99), "3");
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
        EXPECT_EQ(st.st_mode & 07777, kind == ReadOnly ? 0444u : 0640u);
        EXPECT_EQ(st.st_nlink, kind == HardLink ? 2u : 1u);
        if (kind == SymLink) {
          EXPECT_TRUE(std::filesystem::is_symlink(file));
        }
        if (kind == HardLink) {
          EXPECT_EQ(readAll(file), after);
        }
        if (kind == Held) {
          holder.close();
          EXPECT_TRUE(iniWriteString(file, "Other", "Mode", "fast"));
        }
        EXPECT_EQ(entriesOf(dir).size(), kind == SymLink || kind == HardLink ? 2u : 1u);
      }
    }
  }
}

// A file without a mark whose bytes are not UTF-8 is 8-bit text: read as
// such, written as such, its other bytes kept. A text that is no UTF-8 is
// never written, into no file.
TEST(IniWrite, EightBitFilesAndTextsThatAreNoUtf8) {
  auto dir = zv::test::freshDir("ini8");
  auto ansi = dir / "ansi.ini";
  writeAll(ansi, "[Settings]\r\nPath=C:\\Users\\M\xFCller\\Daten\r\nLevel=3\r\n[Other]\r\nMode=fast\r\n");
  EXPECT_EQ(iniString(ansi, "Settings", "Path", 99), "C:\\Users\\M\xC3\xBCller\\Daten");
  EXPECT_TRUE(iniWriteString(ansi, "Other", "Stra\xC3\x9F" "e", "\xE2\x82\xAC 5"));
  EXPECT_EQ(readAll(ansi),
            "[Settings]\r\nPath=C:\\Users\\M\xFCller\\Daten\r\nLevel=3\r\n[Other]\r\nMode=fast\r\nStra\xDF" "e=\x80 5\r\n");
  // A character the code page lacks has no place in that file.
  EXPECT_FALSE(iniWriteString(ansi, "Other", "Mode", "\xCE\xA9"));
  EXPECT_EQ(iniString(ansi, "Other", "Mode", 99), "fast");
  // Every byte has a character and comes back as it was.
  std::string all;
  for (int b = 1; b < 256; ++b) {
    if (b != '\r' && b != '\n') all.push_back(static_cast<char>(b));
  }
  writeAll(dir / "bytes.ini", "[S]\r\nall=" + all + "\r\n");
  EXPECT_TRUE(iniWriteString(dir / "bytes.ini", "S", "more", "1"));
  EXPECT_EQ(readAll(dir / "bytes.ini"), "[S]\r\nall=" + all + "\r\nmore=1\r\n");

  const struct {
    const char* name;
    std::string before;
  } files[] = {{"a new file", ""}, {"UTF-8", "[S]\r\nA=1\r\n"}, {"UTF-16", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0", 12)}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    auto file = zv::test::freshDir("ini8t") / "f.ini";
    if (!f.before.empty()) writeAll(file, f.before);
    EXPECT_FALSE(iniWriteString(file, "\xE9", "aa", ""));
    EXPECT_FALSE(iniWriteString(file, "S", "k\xE9", "1"));
    EXPECT_FALSE(iniWriteString(file, "S", "k", "\xE9"));
    EXPECT_EQ(std::filesystem::exists(file), !f.before.empty());
    if (!f.before.empty()) {
      EXPECT_EQ(readAll(file), f.before);
    }
    EXPECT_TRUE(iniWriteString(file, "S", "B", "2"));
    EXPECT_EQ(iniString(file, "S", "B", 9), "2");
  }
}

// The reader and the writer agree on what a pair is: what one lists the
// other writes, what the writer refuses no reader gives.
TEST(IniWrite, TheReaderAndTheWriterAgreeOnPairs) {
  auto file = zv::test::freshDir("inipairs") / "f.ini";
  writeAll(file, "[S]\r\n=x\r\n[k=1\r\nna\rme=2\r\n;c=3\r\n[k]x=4\r\n");
  EXPECT_EQ(iniKeyNames(file, "S"), (std::vector<std::string>{"[k", "me"}));
  EXPECT_EQ(iniString(file, "S", "", 9), std::nullopt);
  EXPECT_EQ(iniString(file, "S", "[k", 9), "1");
  EXPECT_EQ(iniString(file, "k", "x", 9), std::nullopt);
  const struct {
    std::string key, value;
    bool written;
  } pairs[] = {{"[k", "5", true}, {"[a", "b]", false}, {"[a]b", "1", false}, {"me", "6", true},
               {"", "7", false},  {";c", "8", false}, {"a=b", "9", false},   {"na\rme", "1", false}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.key + "=" + p.value);
    EXPECT_EQ(iniWriteString(file, "S", p.key, p.value), p.written);
    if (p.written) {
      EXPECT_EQ(iniString(file, "S", p.key, 9), p.value);
    }
  }
  EXPECT_FALSE(iniWriteString(file, "a]b", "k", "1"));
  EXPECT_FALSE(iniWriteString(file, " ", "k", "1"));
}

// A writer ended half way leaves its journal whole: readers read it, the
// next writer puts it in place. A journal that was cut is the writer's that
// never touched the file.
TEST(IniWrite, AWriterEndedHalfWayLosesNothing) {
  auto dir = zv::test::freshDir("inijournal");
  auto file = dir / "f.ini";
  auto journal = dir / ".f.ini.journal~";
  const std::string whole = "[S]\r\nA=1\r\nB=2\r\n";
  // What a writer ended inside its rewrite leaves: half the new content in
  // the file, the whole of it in the journal.
  writeAll(file, whole.substr(0, 7));
  // Journal trailer: mark, length and FNV-1a hash in hex.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : whole) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  char trailer[64];
  std::snprintf(trailer, sizeof trailer, "\nzv-journal\n%016llx%016llx", static_cast<unsigned long long>(whole.size()),
                static_cast<unsigned long long>(h));
  writeAll(journal, whole + trailer);
  EXPECT_EQ(iniString(file, "S", "B", 9), "2");
  ASSERT_TRUE(iniWriteString(file, "S", "C", "3"));
  EXPECT_EQ(readAll(file), whole + "C=3\r\n");
  EXPECT_FALSE(std::filesystem::exists(journal));
  // A cut journal: the file is as the writer found it.
  writeAll(journal, whole.substr(0, 9));
  EXPECT_EQ(iniString(file, "S", "C", 9), "3");
  ASSERT_TRUE(iniWriteString(file, "S", "D", "4"));
  EXPECT_EQ(readAll(file), whole + "C=3\r\nD=4\r\n");
  EXPECT_FALSE(std::filesystem::exists(journal));
  // A link in the journal's place is never followed.
  writeAll(dir / "target", "another file");
  std::filesystem::create_symlink(dir / "target", journal);
  EXPECT_TRUE(iniWriteString(file, "S", "E", "5"));
  EXPECT_EQ(readAll(dir / "target"), "another file");
}
