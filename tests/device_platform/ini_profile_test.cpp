#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/ini_profile.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/wide_text.h"
#include "tests/support/killed_child.h"
#include "tests/support/stopped_holder.h"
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

namespace {

// The users of the rows: the file's owner, its group, and another user in
// that group who may write the file but neither own it nor give a file its
// owner.
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;
constexpr uid_t kOther = 4323;

// The rest of this (child) process runs as the other user.
void becomeOtherUser() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
      ::setresuid(kOther, kOther, kOther) != 0) {
    ::_exit(99);
  }
}

// `work` run by the other user in a child process; its exit code.
int asOtherUser(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    becomeOtherUser();
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lets the other user reach the folders below the test's root.
void openTheRootToOtherUsers() { ::chmod(zv::test::root().c_str(), 0711); }

struct Owner {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  nlink_t links;
};

Owner ownerOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink};
}

bool operator==(const Owner& a, const Owner& b) {
  return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode && a.links == b.links;
}

std::ostream& operator<<(std::ostream& o, const Owner& w) {
  return o << w.uid << ":" << w.gid << " " << std::oct << w.mode << std::dec << " links " << w.links;
}

}  // namespace

// Every encoding, line end and kind of file: a change of a value (with a
// character beyond ASCII) and a new section, each by a writer killed at
// every step of its write and then by one that ends. Read-only and held
// files are refused and stay as they were; linked files are written
// through; another user's write keeps the file's owner; the owner, the mode
// and every byte the write does not change stay. After every kill each
// name reads the old file or the new one whole (a file written in place may
// also be cut between its new bytes and its new end), and the next write
// leaves nothing beside the file.
TEST(IniWrite, EveryEncodingLineEndAndKindOfFileWithAWriterKilledAtEveryStep) {
  openTheRootToOtherUsers();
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
  const struct Kind {
    const char* name;
    bool refused = false;
    bool held = false;
    bool symLink = false;   // the name is a link to a file in another folder
    bool hardLink = false;  // the file has a second name
    bool otherUser = false; // the writer is another user of the file's group
    unsigned mode = 0640;
    unsigned folderMode = 0755;
    size_t nameLength = 0;  // 0: "d-pduapi.ini"
  } kinds[] = {
      {"plain"},
      {"read-only", true, false, false, false, false, 0444},
      {"held", true, true},
      {"symbolic link to another folder", false, false, true},
      {"second hard link", false, false, false, true},
      {"another user, a folder that user may not add to", false, false, false, false, true, 0660},
      {"another user, a folder open to all", false, false, false, false, true, 0660, 0777},
      {"a name of 255 characters", false, false, false, false, false, 0640, 0755, 255},
  };
  const std::vector<std::string> lines = {"; Einstellungen", "[Settings]", "Path=C:\\Users\\M\xC3\xBCller\\Daten",
                                          "Level=3"};
  const std::string oldPath = "C:\\Users\\M\xC3\xBCller\\Daten", newPath = "D:\\Gr\xC3\xB6\xC3\x9F" "e";
  long steps = 0;
  for (const auto& e : encodings) {
    for (const auto& le : lineEnds) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(e.name) + ", " + le.name + ", " + kind.name);
        auto dir = zv::test::freshDir("inikinds");
        auto elsewhere = zv::test::freshDir("initarget");
        const std::string name = kind.nameLength ? std::string(kind.nameLength - 4, 'n') + ".ini" : "d-pduapi.ini";
        const auto file = dir / name;
        const auto real = kind.symLink ? elsewhere / "real.ini" : kind.hardLink ? dir / "real.ini" : file;
        // The file's bytes before the first write, after it and after the second.
        std::vector<std::string> afterLines = lines, afterEnds = le.ends;
        std::string stages[3];
        stages[0] = bytesOf(e.enc, joined(lines, le.ends));
        afterLines[2] = "Path=" + newPath;
        stages[1] = bytesOf(e.enc, joined(afterLines, afterEnds));
        if (afterEnds.back().empty()) afterEnds.back() = le.ends.front();
        afterLines.insert(afterLines.end(), {"[Other]", "Mode=fast"});
        afterEnds.insert(afterEnds.end(), 2, le.ends.front());
        stages[2] = bytesOf(e.enc, joined(afterLines, afterEnds));
        if (kind.refused) stages[1] = stages[2] = stages[0];
        writeAll(real, stages[0]);
        ASSERT_EQ(::chown(real.c_str(), kOwner, kGroup), 0);
        ASSERT_EQ(::chmod(real.c_str(), kind.mode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), kind.folderMode), 0);
        if (kind.symLink) std::filesystem::create_symlink(real, file);
        if (kind.hardLink) std::filesystem::create_hard_link(real, file);
        const Owner owner{kOwner, kGroup, kind.mode, kind.hardLink ? 2u : 1u};
        const bool inPlace = kind.hardLink || kind.otherUser;
        WinFile holder;
        if (kind.held) {
          ASSERT_TRUE(holder.openHost(file, kAccessWrite, kShareRead, Disposition::OpenExisting));
        }
        const struct {
          const char *section, *key, *value;
        } writes[] = {{"Settings", "path", newPath.c_str()}, {"Other", "Mode", "fast"}};
        for (int w = 0; w < 2; ++w) {
          std::vector<std::string> faults;
          auto fault = [&](long step, const std::string& what) {
            if (faults.size() < 3) faults.push_back("step " + std::to_string(step) + ": " + what);
          };
          steps += zv::test::killAtEveryStep(
              [&] { writeAll(real, stages[w]); },
              [&] {
                if (kind.otherUser) becomeOtherUser();
                return iniWriteString(file, writes[w].section, writes[w].key, writes[w].value) ? 0 : 1;
              },
              [&](long step, std::optional<int> result) {
                const std::string bytes = readAll(real);
                if (step < 0 && result != (kind.refused ? 1 : 0)) fault(step, "the write gave " + std::to_string(*result));
                // Written in place, the file may be cut between its new
                // bytes and its new end, as the profile functions leave it.
                const bool torn = inPlace && stages[w + 1].size() < stages[w].size() &&
                                  bytes == stages[w + 1] + stages[w].substr(stages[w + 1].size());
                if (bytes != stages[w + 1] && (step < 0 || (bytes != stages[w] && !torn))) {
                  fault(step, "the file holds " + bytes);
                }
                const auto path = iniString(file, "settings", "PATH", 99);
                const std::string wantPath = kind.refused || (w == 0 && bytes == stages[0]) ? oldPath : newPath;
                if (!torn && (path != wantPath || iniString(file, "Settings", "Level", 99) != "3")) {
                  fault(step, "a reader differs");
                }
                // Another user of the file's group reads what its owner reads.
                if ((kind.otherUser || &kind == &kinds[0]) &&
                    asOtherUser([&] { return iniString(file, "settings", "PATH", 99) == path ? 0 : 1; }) != 0) {
                  fault(step, "another user reads another text");
                }
                if (kind.hardLink && (readAll(file) != bytes || iniString(real, "Settings", "Path", 99) != path)) {
                  fault(step, "the names differ");
                }
                if (!(ownerOf(real) == owner)) fault(step, "the file is no longer its owner's");
                if (kind.symLink && !std::filesystem::is_symlink(file)) fault(step, "the link is gone");
              });
          EXPECT_EQ(faults, std::vector<std::string>{}) << "write " << w;
        }
        if (kind.held) {
          holder.close();
          EXPECT_TRUE(iniWriteString(file, "Other", "Mode", "fast"));
        }
        const std::vector<std::string> names = kind.hardLink ? std::vector<std::string>{name, "real.ini"}
                                                             : std::vector<std::string>{name};
        EXPECT_EQ(entriesOf(dir), names);
        EXPECT_EQ(entriesOf(elsewhere).size(), kind.symLink ? 1u : 0u);
        EXPECT_EQ(ownerOf(real), owner);
      }
    }
  }
  RecordProperty("steps", static_cast<int>(steps));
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

namespace {

// A journal as the earlier version wrote it beside the file: the content,
// then a mark, the content's length and its FNV-1a hash in hex.
std::string journalOf(const std::string& content) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : content) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  char trailer[64];
  std::snprintf(trailer, sizeof trailer, "\nzv-journal\n%016llx%016llx", static_cast<unsigned long long>(content.size()),
                static_cast<unsigned long long>(h));
  return content + trailer;
}

}  // namespace

// Nothing beside the file is read as the file: a journal an earlier version
// left (whole, cut, or a link in its place) is never read, and the next
// write removes it and builds on the file alone.
TEST(IniWrite, AJournalBesideTheFileIsNeverReadAndGoesWithTheNextWrite) {
  const std::string file0 = "[S]\r\nA=1\r\n";
  const struct {
    const char* name;
    std::string journal;  // "" for a link to another file
  } rows[] = {{"a whole journal", journalOf("[S]\r\nA=old\r\nB=2\r\n")}, {"a cut journal", "[S]\r\nA=o"}, {"a link", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto dir = zv::test::freshDir("inijournal");
    auto file = dir / "f.ini";
    auto journal = dir / ".f.ini.journal~";
    writeAll(file, file0);
    writeAll(dir / "target", "another file");
    if (row.journal.empty()) {
      std::filesystem::create_symlink(dir / "target", journal);
    } else {
      writeAll(journal, row.journal);
    }
    EXPECT_EQ(iniString(file, "S", "A", 9), "1");
    EXPECT_EQ(iniString(file, "S", "B", 9), std::nullopt);
    ASSERT_TRUE(iniWriteString(file, "S", "C", "3"));
    EXPECT_EQ(readAll(file), file0 + "C=3\r\n");
    EXPECT_EQ(readAll(dir / "target"), "another file");
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"f.ini", "target"}));
  }
}

// What others do to the file between two writes, the first of them killed at
// every step: an editor saves its own text (in place, or through a new file
// renamed over it), an uninstall deletes every "*.ini" and a fresh copy is
// placed, or the file is made anew. Readers and the next write take the file
// as it now is, and nothing of the killed write is read or stays.
TEST(IniWrite, WhatOthersDoBetweenTwoWritesIsWhatTheNextOneBuildsOn) {
  const std::string ours = "[Settings]\r\nPath=C:\\old\r\nLevel=3\r\n";
  const std::string theirs = "[Settings]\r\nPath=C:\\editor\r\nLevel=7\r\n";
  enum Between { EditorInPlace, EditorRename, UninstallAndCopy, UninstallAndNewFile };
  const char* names[] = {"an editor's change in place", "an editor's save through a new file",
                         "an uninstall and a fresh copy", "an uninstall, then the write makes the file"};
  for (int between = EditorInPlace; between <= UninstallAndNewFile; ++between) {
    SCOPED_TRACE(names[between]);
    auto dir = zv::test::freshDir("inibetween");
    auto file = dir / "d-pduapi.ini";
    std::vector<std::string> faults;
    zv::test::killAtEveryStep(
        [&] { writeAll(file, ours); },
        [&] { return iniWriteString(file, "Settings", "Path", "C:\\killed") ? 0 : 1; },
        [&](long step, std::optional<int>) {
          switch (between) {
            case EditorInPlace: writeAll(file, theirs); break;
            case EditorRename:
              writeAll(dir / "editor.tmp", theirs);
              std::filesystem::rename(dir / "editor.tmp", file);
              break;
            case UninstallAndCopy:
            case UninstallAndNewFile:
              for (const auto& name : entriesOf(dir)) {
                if (name.size() > 4 && name.substr(name.size() - 4) == ".ini") std::filesystem::remove(dir / name);
              }
              if (between == UninstallAndCopy) writeAll(file, theirs);
              break;
          }
          const bool fresh = between == UninstallAndNewFile;
          const std::string at = "step " + std::to_string(step) + ": ";
          const auto path = iniString(file, "Settings", "Path", 99);
          if (path != (fresh ? std::nullopt : std::optional<std::string>("C:\\editor"))) {
            faults.push_back(at + "a reader differs");
          }
          if (!iniWriteString(file, "Settings", "Mode", "fast")) faults.push_back(at + "refused");
          const std::string want = fresh ? "[Settings]\r\nMode=fast\r\n" : theirs + "Mode=fast\r\n";
          if (readAll(file) != want) faults.push_back(at + "the file holds " + readAll(file));
          if (entriesOf(dir) != std::vector<std::string>{"d-pduapi.ini"}) {
            faults.push_back(at + "beside the file: " + entriesOf(dir).back());
          }
        });
    EXPECT_EQ(faults, std::vector<std::string>{});
  }
}

// A folder every user may add files to (mode 1777), the file root's and
// readable by all: another user who may not write it plants what a writer
// could leave beside it (the earlier version's journal, temporary files of
// every name a writer gives them, a link). Root's readers and writer take the
// file alone, the other user's write is refused, and the planted text never
// reaches the file.
TEST(IniWrite, FilesPlantedBesideTheFileInASharedFolderAreNeverRead) {
  openTheRootToOtherUsers();
  auto dir = zv::test::freshDir("inishared");
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  auto file = dir / "d-pduapi.ini";
  const std::string ours = "[Settings]\r\nPath=C:\\root\r\n";
  writeAll(file, ours);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // What root's writer killed half way left beside the file, to learn the
  // names writers give their temporary files.
  std::string leftover;
  for (long step = 0; leftover.empty(); ++step) {
    ASSERT_FALSE(zv::test::runKilledAt(step, [&] { return iniWriteString(file, "Settings", "Probe", "1") ? 0 : 1; }));
    for (const auto& name : entriesOf(dir)) {
      if (name != "d-pduapi.ini") leftover = name;
    }
  }
  writeAll(file, ours);
  const std::string evil = "[Settings]\r\nPath=C:\\evil\r\nEvil=1\r\n";
  const std::string planted = leftover.substr(0, leftover.size() - 8) + "deadbeef";
  EXPECT_EQ(asOtherUser([&] {
              writeAll(dir / ".d-pduapi.ini.journal~", journalOf(evil));
              writeAll(dir / planted, evil);
              std::filesystem::create_symlink("/etc/passwd", dir / ".d-pduapi.ini.tmp");
              return iniWriteString(file, "Settings", "Path", "C:\\evil") ? 1 : 0;
            }),
            0);
  EXPECT_EQ(iniString(file, "Settings", "Path", 99), "C:\\root");
  EXPECT_EQ(iniString(file, "Settings", "Evil", 99), std::nullopt);
  ASSERT_TRUE(iniWriteString(file, "Settings", "Mode", "fast"));
  EXPECT_EQ(readAll(file), ours + "Mode=fast\r\n");
  EXPECT_EQ(ownerOf(file), (Owner{0, 0, 0644, 1}));
  // What looked like a killed writer's went; the link is no such file.
  EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{".d-pduapi.ini.tmp", "d-pduapi.ini"}));
  // The other user still reads what root wrote.
  EXPECT_EQ(asOtherUser([&] { return iniString(file, "Settings", "Mode", 9) == "fast" ? 0 : 1; }), 0);
}

// Names of every length a folder takes write as others do.
TEST(IniWrite, NamesUpToTheLongestAFolderTakesAreWritten) {
  auto dir = zv::test::freshDir("inilong");
  for (size_t length = 240; length <= 255; ++length) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'x') + ".ini";
    writeAll(dir / name, "[S]\r\nA=1\r\n");
    EXPECT_TRUE(iniWriteString(dir / name, "S", "B", "2"));
    EXPECT_TRUE(iniWriteString(dir / (std::string(length - 4, 'y') + ".ini"), "S", "A", "1"));
    EXPECT_EQ(iniString(dir / name, "S", "B", 9), "2");
  }
  EXPECT_EQ(entriesOf(dir).size(), 2u * 16u);
}

// The readers take files of up to 4 MiB: a write that would make the file
// larger is refused and the file stays as it was, whole and readable.
TEST(IniWrite, AWritePastTheReadLimitIsRefusedAndTheFileStays) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  for (bool hardLink : {false, true}) {
    SCOPED_TRACE(hardLink ? "a file of two names" : "a file");
    auto dir = zv::test::freshDir("inilimit");
    auto file = dir / "big.ini";
    const std::string head = "[S]\r\nA=1\r\n[Pad]\r\nP=";
    const std::string tail = "\r\n";
    // "B=22\r\n" in [S] makes the file exactly as large as the readers take.
    const std::string before = head + std::string(kLimit - head.size() - tail.size() - 6, 'x') + tail;
    writeAll(file, before);
    if (hardLink) std::filesystem::create_hard_link(file, dir / "other.ini");
    ASSERT_TRUE(iniWriteString(file, "S", "B", "22"));
    const std::string atLimit = readAll(file);
    EXPECT_EQ(atLimit.size(), kLimit);
    EXPECT_EQ(iniString(file, "S", "B", 9), "22");
    EXPECT_EQ(iniString(file, "Pad", "P", 3), "xxx");
    const struct {
      const char *section, *key, *value;
    } past[] = {{"S", "B", "223"}, {"S", "C", "3"}, {"New", "K", "v"}};
    for (const auto& p : past) {
      SCOPED_TRACE(std::string(p.section) + "/" + p.key);
      EXPECT_FALSE(iniWriteString(file, p.section, p.key, p.value));
      EXPECT_EQ(readAll(file), atLimit);
      EXPECT_EQ(iniString(file, "S", "A", 9), "1");
    }
    // Smaller again, and back to the limit.
    EXPECT_TRUE(iniWriteString(file, "S", "B", "2"));
    EXPECT_TRUE(iniWriteString(file, "S", "B", "22"));
    EXPECT_EQ(readAll(file), atLimit);
    EXPECT_EQ(entriesOf(dir).size(), hardLink ? 2u : 1u);
  }
}

// A program that holds the file's lock and is stopped (or stuck inside its
// write) keeps no reader and no writer waiting for good: each fails after
// its bound and the file stays as it was; once the holder is gone, both work.
TEST(IniWrite, AStoppedHolderOfTheLockMakesReadersAndWritersFailWithinTheirBound) {
  auto dir = zv::test::freshDir("inistopped");
  auto file = dir / "f.ini";
  const std::string before = "[S]\r\nA=1\r\n";
  writeAll(file, before);
  zv::test::StoppedHolder holder([&] {
    WinFile f;
    if (f.openHost(file, kAccessRead | kAccessWrite, kShareRead | kShareWrite, Disposition::OpenExisting) &&
        f.lock(true, std::chrono::seconds(1))) {
      zv::test::stopHere();
    }
  });
  ASSERT_TRUE(holder.stopped());
  const auto bound = std::chrono::seconds(30);
  EXPECT_EQ(zv::test::exitCodeWithin(
                bound, [&] { return iniWriteString(file, "S", "B", "2") ? 1 : (lastError() == kErrorTimeout ? 0 : 2); }),
            0);
  EXPECT_EQ(zv::test::exitCodeWithin(bound, [&] { return iniString(file, "S", "A", 9) ? 1 : 0; }), 0);
  EXPECT_EQ(readAll(file), before);
  EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"f.ini"});
  holder.gone();
  EXPECT_TRUE(iniWriteString(file, "S", "B", "2"));
  EXPECT_EQ(iniString(file, "S", "A", 9), "1");
}
