// The web-interface classes: the parsers of the device's answers, the
// progress estimate, the Module Versions entry, and CDeviceSoftware and
// CDeviceConfig against a scripted web interface on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device_tools/locate/device_config.h"
#include "device_tools/locate/device_software.h"
#include "device_tools/locate/module_info.h"
#include "device_tools/locate/web_answers.h"
#include "device_tools/locate/zelvornlocate.h"
#include "fake_http.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace zv::locate {
namespace {

using platform::RegHive;
using test::FakeHttp;
using test::HttpAnswer;
using test::HttpRequest;

// Exercises the web-interface code at two levels. Parsers, the progress estimate and the registry
// entry get literal input, while the WebTest cases run real objects against a scripted HTTP
// server. There SetUp writes the registry entry and a default version answer, Soft() creates an
// object that loads both, and the test starts an operation and checks its result code and the
// requests the server saw. Order matters: entry values and the version text must be changed before
// Soft(), the upload answer before the update call.
constexpr auto HKLM = RegHive::LocalMachine;

// --- parsers ---------------------------------------------------------------

TEST(VersionAnswer, SlotsBootedSlotAndRunningText) {
  VersionState st;
  ParseVersionAnswer("VersionImage1=A&VersionImage2=B&SysBooted=2&UsrAppsRunning=DIAG 2.3.0", st);
  EXPECT_EQ(st.images, (std::vector<std::string>{"A", "B"}));
  // Slots count from 1 while the list counts from 0, so booted slot 2 means images[1], which is
  // "B".
  EXPECT_EQ(st.bootedSlot, 2);
  EXPECT_EQ(st.running, "DIAG 2.3.0");
  // Only the image texts leave a mark in known here; the booted slot and the running text add no
  // bit of their own.
  EXPECT_EQ(st.known, kKnownImages);
  ASSERT_NE(st.BootedImage(), nullptr);
  EXPECT_EQ(*st.BootedImage(), "B");
}

TEST(VersionAnswer, OutsideInputIsBounded) {
  VersionState st;
  // Slots the one-character switch cannot name, a booted slot beyond the
  // list, and a huge number are all harmless.
  ParseVersionAnswer("VersionImage99999999=x&VersionImage0=y&VersionImage2=B&SysBooted=7&"
                     "VersionRescue=r&VersionUBoot=u&UsrAppsAvailable=DIAG 1&"
                     "UsrAppsRunning=VersionUBoot 2\r\n",
                     st);
  // VersionImage2 alone makes the list two long, with an empty text standing in for slot 1. Slot 0
  // and the huge slot number leave no trace, so an answer cannot make the list grow without bound.
  EXPECT_EQ(st.images, (std::vector<std::string>{"", "B"}));
  // The number is kept as sent, and BootedImage() does the range check. Callers must therefore
  // test its pointer rather than index images with bootedSlot.
  EXPECT_EQ(st.bootedSlot, 7);
  EXPECT_EQ(st.BootedImage(), nullptr);
  EXPECT_EQ(st.known, kKnownImages | kKnownRescue | kKnownUBoot | kKnownQueried);
  // The first key found decides: this "running" part names VersionUBoot.
  EXPECT_EQ(st.uboot, (std::vector<std::string>{"u", " 2"}));
  EXPECT_EQ(st.running, "");
  VersionState big;
  // The number does not fit an int. It must stay negative and not wrap round to a slot that
  // exists.
  ParseVersionAnswer("SysBooted=-99999999999999999999", big);
  EXPECT_LT(big.bootedSlot, 0);
  EXPECT_EQ(big.BootedImage(), nullptr);
}

TEST(SystemInfo, SlotsByKeyAndMissingUptime) {
  char out[kSystemInfoBytes];
  // Filling the buffer first shows that slots without an answer are really cleared, not just left
  // alone.
  std::memset(out, 'x', sizeof(out));
  // Three keys count: VersionSystem, CPUload and MEMfree. "Other" is not a known key and "SDCfree"
  // has no equals sign, so neither adds to the result.
  EXPECT_EQ(ParseSystemInfo("VersionSystem=4.1&CPUload=7&MEMfree=" + std::string(150, 'm') + "&Other=1&SDCfree", out),
            3u);
  EXPECT_STREQ(out, "4.1");
  EXPECT_STREQ(out + 700, "7");
  EXPECT_EQ(std::strlen(out + 600), 0u);  // no Uptime
  // Each key owns 100 bytes at a fixed place, MEMfree the tenth at 900. Its 150 letters are cut to
  // 99 plus the terminator, so they cannot run past the slot.
  EXPECT_EQ(std::string(out + 900), std::string(99, 'm'));
  EXPECT_EQ(std::strlen(out + 800), 0u);
}

TEST(StatusText, PercentBehindTheLastBlank) {
  struct Case {
    const char* text;
    int v;
  } cases[] = {{"writing image 45%", 45}, {"writing 45", 45}, {"45%", 0}, {"50% done", 0},
               {"x -3%", 0},              {"x 99999999999999%", 100000}, {"unpacking . .", 0}, {"", 0}};
  // The number must start right after the last blank: "45%" has no blank and "50% done" ends in a
  // word, so both give 0. Negative values also become 0, and huge ones stop at 100000.
  for (const Case& c : cases) EXPECT_EQ(StatusPercent(c.text), c.v) << c.text;
}

TEST(RunningModule, WholeEntryAtTheStart) {
  const std::string running = "DIAG 2.3.0 DIAG-EXT 1.0";
  EXPECT_TRUE(RunsModule(running, "DIAG", "2.3.0"));
  EXPECT_TRUE(RunsModule("DIAG 2.3.0", "DIAG", "2.3.0"));
  // The running text goes on with ".0" after "2.3", so a bare prefix test would wrongly report
  // this version as running.
  EXPECT_FALSE(RunsModule(running, "DIAG", "2.3"));  // another version that starts alike
  EXPECT_FALSE(RunsModule(running, "DIAG", "2.4"));
  // DIAG-EXT 1.0 does stand in the text, but not at its start, and only the first entry counts.
  EXPECT_FALSE(RunsModule(running, "DIAG-EXT", "1.0"));
  EXPECT_FALSE(RunsModule("", "DIAG", "2.3.0"));
}

TEST(Progress, PhasesOfAnImageUpload) {
  ProgressEstimate p;
  bool news = false;
  // While uploading, the client's percentage is scaled to the first 15 points, with 50 added for
  // rounding: 650 / 100 gives 6.
  EXPECT_EQ(p.Next(40, "receiving upload\n", &news), 6);  // (40 * 15 + 50) / 100
  EXPECT_TRUE(news);
  // The same percentage and status again give the same estimate and clear the news flag.
  EXPECT_EQ(p.Next(40, "receiving upload\n", &news), 6);
  EXPECT_FALSE(news);
  EXPECT_EQ(p.Next(100, "unpacking", &news), 15);  // phase 35 entered with base 15
  EXPECT_EQ(p.Phase(), 35);
  // A status without a percentage still moves the estimate by its length: "unpacking" has 9
  // characters and "unpacking . ." has 13, so 4 * 20 / 18 adds 4 to the base of 15.
  EXPECT_EQ(p.Next(100, "unpacking . .", &news), 15 + (4 * 20) / 18);  // growth 4
  EXPECT_TRUE(news);
  // The device's percentage covers the 60 points above 35. 45 gives 2750 / 100 = 27, hence 62, and
  // the line end behind the percent sign does no harm.
  EXPECT_EQ(p.Next(100, "writing image 45%\r\n", &news), 62);  // 35 + (45 * 60 + 50) / 100
  EXPECT_EQ(p.Next(100, "writing image 90%", &news), 35 + 54);
  EXPECT_EQ(p.Next(100, "writing image 100%", &news), 95);  // phase 99, base 95
  EXPECT_EQ(p.Phase(), 99);
  // The check line lifts the estimate from 95 to 100. The repeat after it changes nothing, so it
  // is no news.
  EXPECT_EQ(p.Next(100, "::check:: image verified", &news), 100);
  EXPECT_EQ(p.Next(100, "::check:: image verified", &news), 100);
  EXPECT_FALSE(news);
}

TEST(Progress, StraightFromUnpackingToTheEndAndCaps) {
  ProgressEstimate p;
  // The news pointer is optional, and these two polls only serve to bring the estimate to phase
  // 35.
  p.Next(10, "a", nullptr);
  p.Next(100, "b", nullptr);
  EXPECT_EQ(p.Phase(), 35);
  // 35 passes 95 on its way to 99; then the cap of 99 holds.
  EXPECT_EQ(p.Next(100, "w 100%", nullptr), 95);
  // The growing row of dots keeps pushing the estimate up from 95. It has to stop at 99, because a
  // long status text is no proof that the update has finished.
  for (int k = 0; k < 50; ++k) p.Next(100, "w 100%" + std::string(static_cast<size_t>(k), '.'), nullptr);
  EXPECT_EQ(p.Next(100, "w 100%" + std::string(60, '.'), nullptr), 99);
  ProgressEstimate q;
  // A device percentage counts only beside an upload figure. With 0 uploaded, "writing 50%" moves
  // neither the estimate nor the phase.
  EXPECT_EQ(q.Next(0, "writing 50%", nullptr), 0);  // no upload, no percentage
  EXPECT_EQ(q.Phase(), 15);
  // A first poll after the whole body went out passes the upload phase.
  ProgressEstimate late;
  EXPECT_EQ(late.Next(100, "unpacking", nullptr), 15);
  EXPECT_EQ(late.Phase(), 35);
  EXPECT_EQ(late.Next(100, "writing 45%", nullptr), 62);
}

// A scripted device's answers through a whole upload, with what comes in
// the way on a loaded machine: the client's percentage falling back once the
// answer starts (50) and after the transfer (0), a device percentage that
// goes back, and the status answer that arrives after the upload ended.
// The estimate never decreases and ends at 100.
TEST(Progress, ScriptedUploadNeverGoesBack) {
  // Each row is one poll, and all rows go through the same estimate, so their order is part of the
  // test. Row 30 gives (450 + 50) / 100 = 5 and row 90 gives 14.
  struct Poll {
    int upload;
    const char* status;
    int estimate;  // -1: any, as long as it does not decrease
  } polls[] = {
      {0, "ready", 0},
      {30, "receiving upload", 5},
      {90, "receiving upload", 14},
      {100, "receiving upload", 15},  // unpacking from here on
      {50, "unpacking", -1},          // the answer's header came: the client's figure halves
      {100, "unpacking .", -1},
      {100, "writing image 45%", 62},
      {100, "writing image 40%", 62},  // the device's figure goes back
      {0, "writing image 60%", 62},    // no upload figure: no device figure either
      {100, "writing image 90%", 89},
      {100, "writing image 100%", 95},
      {0, "::check:: image verified", 100},  // polled as the upload ended
      {0, "::check:: image verified", 100},
      {50, "receiving upload", 100},
  };
  ProgressEstimate p;
  int last = 0;
  for (const Poll& poll : polls) {
    int e = p.Next(poll.upload, poll.status, nullptr);
    if (poll.estimate >= 0) {
      EXPECT_EQ(e, poll.estimate) << poll.status << " " << poll.upload;
    }
    EXPECT_GE(e, last) << poll.status << " " << poll.upload;
    EXPECT_LE(e, 100);
    last = e;
  }
  // Without the reset the estimate would hold at 100, as the last poll shows, and the next upload
  // would look finished from the start.
  p.Reset();  // the next upload starts from nothing
  EXPECT_EQ(p.Next(40, "receiving upload", nullptr), 6);
}

// --- the Module Versions entry --------------------------------------------

const std::string kEntry = std::string(kModuleVersionsKey) + "DIAG\\2.3.0";

void writeEntry(const platform::RegistryStore& reg, const std::string& key,
                const std::vector<std::pair<std::string, std::string>>& texts, uint32_t bootTimeout = 0) {
  // Removing the key first keeps values of an earlier entry from lingering, which matters to tests
  // that leave a value out on purpose. A boot timeout of 0 likewise writes no value at all.
  reg.deleteTree(HKLM, key);
  ASSERT_EQ(reg.createKey(HKLM, key), 0);
  for (const auto& [n, v] : texts) reg.setString(HKLM, key, n, v);
  if (bootTimeout != 0) reg.setDword(HKLM, key, "Image Boot Timeout", bootTimeout);
}

std::vector<std::pair<std::string, std::string>> fullEntry(const std::string& imageFile = "/img",
                                                           const std::string& moduleFile = "/pkg") {
  // The entry is filed under 2.3.0 but asks for module 2.4.0 and image 5.0r00-1. The default
  // version answer runs neither, so both updates have work to do unless a test changes one side.
  return {{"Image File", imageFile},  {"Image Version", "5.0r00-1"}, {"Module Name", "DIAG"},
          {"Module File", moduleFile}, {"Module Version", "2.4.0"}};
}

TEST(ModuleInfo, ReadsTheEntry) {
  // A store in a fresh directory, apart from the machine store that the WebTest cases use.
  platform::RegistryStore reg(test::freshDir("modinfo") / "store.reg");
  writeEntry(reg, kEntry, fullEntry(), 60000);
  reg.setDword(HKLM, kEntry, "Update Timeout Default", 4000);
  // Text under a name that is read as a number: it must yield 0 without making setMOD fail.
  reg.setString(HKLM, kEntry, "Update Timeout Image", "not a number");
  ModuleINFO m;
  EXPECT_EQ(m.LastResult(), -999);
  EXPECT_EQ(m.setMOD(reg, "diag", "2.3.0"), 0);  // key names without regard to case
  EXPECT_TRUE(m.Loaded());
  EXPECT_EQ(m.ImageFile(), "/img");
  EXPECT_EQ(m.ModuleVersion(), "2.4.0");
  EXPECT_EQ(m.ImageBootTimeout(), 60000u);
  EXPECT_EQ(m.UpdateTimeoutDefault(), 4000u);
  EXPECT_EQ(m.UpdateTimeoutImage(), 0u);  // wrong type counts as missing
  std::string name;
  EXPECT_EQ(m.getNAME(name), 0);
  EXPECT_EQ(name, "DIAG");
}

TEST(ModuleInfo, MissingKeyOrTextStopsTheReading) {
  platform::RegistryStore reg(test::freshDir("modinfo") / "store.reg");
  ModuleINFO m;
  EXPECT_EQ(m.setMOD(reg, "DIAG", "9.9"), -1000);
  writeEntry(reg, kEntry, {{"Image File", "/img"}, {"Image Version", "5.0"}, {"Module File", "/pkg"},
                           {"Module Version", "2.4.0"}});
  // The entry lacks "Module Name". Texts are read in a fixed order that stops at the first gap, so
  // the image version before it is filled while "Module File" stays empty although the entry has
  // it.
  EXPECT_EQ(m.setMOD(reg, "DIAG", "2.3.0"), -1000);
  EXPECT_EQ(m.ImageVersion(), "5.0");
  EXPECT_EQ(m.ModuleFile(), "");  // after the missing "Module Name"
  std::string name;
  EXPECT_EQ(m.getNAME(name), -998);
  EXPECT_EQ(m.setMOD(reg, nullptr, nullptr), -1000);
}

// --- CDeviceSoftware and CDeviceConfig against a scripted web interface ----

std::string requestLine(const HttpRequest& r) { return r.head.substr(0, r.head.find("\r\n")); }
// Cuts the request line at its first and last blank, leaving the path and query between the method
// and the HTTP version.
std::string target(const HttpRequest& r) {
  std::string line = requestLine(r);
  size_t a = line.find(' ');
  size_t b = line.rfind(' ');
  return line.substr(a + 1, b - a - 1);
}

// Compared as a whole, so the order of the keys and the two that appear twice are part of what is
// expected.
const std::string kQuery =
    "/cgi-bin/formular.fcgi?FORM_ID=SMGNT&REQ_TYPE=R&REQ_KEYS=VersionImage1,VersionImage2,VersionRescue,"
    "VersionUBoot,SysBooted,VersionRescue,VersionUBoot,UsrAppsAvailable,UsrAppsRunning";

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.deleteTree(HKLM, kModuleVersionsKey);
    std::ofstream(image_) << "image bytes";
    std::ofstream(package_) << "package bytes";
    // 45000 is the boot timeout that updateImage hands back when the device has to restart.
    writeEntry(reg_, kEntry, fullEntry(image_.string(), package_.string()), 45000);
    versions_ = "VersionImage1=4.1r00&VersionImage2=3.9&SysBooted=1&UsrAppsRunning=DIAG 2.3.0 DIAG-EXT 1.0";
    // The script reads the fixture's members at each request, so a test can change versions_ or
    // upload_ without installing a new script.
    server_.setScript([this](const HttpRequest& r) { return Answer(r); });
  }
  HttpAnswer Answer(const HttpRequest& r) {
    std::string t = target(r);
    if (t.rfind("/cgi-bin/formular.fcgi?FORM_ID=SMGNT&REQ_TYPE=R&REQ_KEYS=VersionImage1", 0) == 0) {
      return {200, versions_};
    }
    // By default the device repeats the slot it was asked for, taken from the last character of
    // the target: a request ending in "=2" gets "SysBootNext=2" and one line end. A text in
    // bootEcho_ replaces this.
    if (t.find("SysBootNext=") != std::string::npos) return {200, bootEcho_.empty() ? "SysBootNext=" + t.substr(t.size() - 1) + "\n" : bootEcho_};
    if (t == "/cgi-bin/fupload.cgi") return upload_;
    return {200, "ok"};
  }
  std::unique_ptr<CDeviceSoftware> Soft(const char* version = "2.3.0") {
    auto s = std::make_unique<CDeviceSoftware>("127.0.0.1:" + std::to_string(server_.port()));
    // A short pause keeps cases with failing connections quick.
    s->Http().SetRetryDelay(10);
    EXPECT_EQ(s->LastResult(), kDsAmbiguous);
    // Only 2.3.0 has a registry entry, so any other version passed in is expected to fail with a
    // request error. The object is returned either way.
    EXPECT_EQ(s->requestModule("DIAG", version), version == std::string("2.3.0") ? 0 : kDsRequestError);
    return s;
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(target(r));
    return out;
  }
  platform::RegistryStore reg_ = platform::RegistryStore::machine();
  std::filesystem::path dir_ = test::freshDir("dsoft");
  std::filesystem::path image_ = dir_ / "image.bin";
  std::filesystem::path package_ = dir_ / "package.bin";
  std::string versions_;
  std::string bootEcho_;
  // Holds both "complete" and "succeeded", the words the image and the module update look for, so
  // one answer serves both.
  HttpAnswer upload_{200, "system-image update complete\nsoftware-package update succeeded\n"};
  // Declared last and so destroyed first, while the texts its script reads still exist.
  FakeHttp server_;
};

TEST_F(WebTest, RequestModuleLoadsTheEntryAndTheVersionsOnce) {
  auto s = Soft();
  EXPECT_EQ(s->ResultText(), "Ok (0)");
  EXPECT_EQ(Targets(), std::vector<std::string>{kQuery});
  EXPECT_EQ(s->Versions().bootedSlot, 1);
  EXPECT_EQ(s->requestModule("DIAG", "2.3.0"), 0);
  EXPECT_EQ(Targets().size(), 1u);  // known: no second query
  // A missing version is refused as ambiguous, not as a failed request, which is what an unknown
  // version gives.
  EXPECT_EQ(s->requestModule("DIAG", nullptr), kDsAmbiguous);
  EXPECT_EQ(s->ResultText(), "ambiguous (-996)");
  Soft("7.7");  // no entry: no module name
}

TEST_F(WebTest, ImageThatRunsNeedsNothing) {
  versions_ = "VersionImage1=5.0r00-1&VersionImage2=3.9&SysBooted=1";
  auto s = Soft();
  uint32_t timeout = 7;
  // The wanted image is in the booted slot. Success here means nothing to do: the timeout keeps
  // its 7 and the version query stays the only request.
  EXPECT_EQ(s->updateImage(&timeout, false), 0);
  EXPECT_EQ(timeout, 7u);
  EXPECT_EQ(Targets().size(), 1u);
}

TEST_F(WebTest, ImageInTheOtherSlotIsSwitchedTo) {
  versions_ = "VersionImage1=4.1&VersionImage2=5.0r00-1&SysBooted=1";
  auto s = Soft();
  uint32_t timeout = 0;
  // The wanted image already lies in slot 2, so a switch of the boot slot replaces the upload. The
  // result is 1 and not 0, because the image runs only after a restart.
  EXPECT_EQ(s->updateImage(&timeout, false), kDsRebootNecessary);
  EXPECT_EQ(s->ResultText(), "reboot necessary (1)");
  EXPECT_EQ(timeout, 45000u);
  EXPECT_EQ(Targets().back(),
            "/cgi-bin/formular.fcgi?FORM_ID=SMGNT&REQ_TYPE=R&REQ_KEYS=SysBootNext&FORM_TRIGGER=submit&SysBootNext=2");
  EXPECT_EQ(s->Operation(), DSOFT_OP_NONE);
}

TEST_F(WebTest, SwitchWithoutTheRightEchoFails) {
  versions_ = "VersionImage1=5.0r00-1&VersionImage2=4.1&SysBooted=2";
  // Slot 1 is wanted, so the one right echo is "SysBootNext=1" with a single line end. The three
  // texts have the wrong slot, no line end and one too many, and the comparison must reject them
  // all.
  for (const char* echo : {"SysBootNext=2\n", "SysBootNext=1", "SysBootNext=1\n\n"}) {
    bootEcho_ = echo;
    auto s = Soft();
    uint32_t timeout = 0;
    EXPECT_EQ(s->updateImage(&timeout, false), kDsWriteFailed) << echo;
    EXPECT_EQ(timeout, 0u);
  }
}

TEST_F(WebTest, ImageUploadAndItsForm) {
  auto s = Soft();  // the image is in neither slot
  uint32_t timeout = 0;
  EXPECT_EQ(s->updateImage(&timeout, false), kDsRebootNecessary);
  auto r = server_.requests();
  ASSERT_EQ(target(r.back()), "/cgi-bin/fupload.cgi");
  const std::string& body = r.back().body;
  size_t a = body.find("name=\"FORM_ID\"");
  size_t b = body.find("name=\"FORM_TRIGGER\"");
  size_t c = body.find("name=\"UPD_FW_FileBASEIMAGE\"");
  size_t d = body.find("name=\"FORM_submit\"");
  // npos is the largest size_t, so a rising chain whose last position was found proves that all
  // four fields exist, in this order.
  ASSERT_TRUE(a < b && b < c && c < d && d != std::string::npos) << body;
  EXPECT_NE(body.find("SUPD"), std::string::npos);
  EXPECT_NE(body.find("image bytes"), std::string::npos);
  EXPECT_NE(body.find("update system-image"), std::string::npos);
  // libcurl can put an "Expect: 100-continue" header on a post and then wait for the server; the
  // upload must go out without it.
  EXPECT_EQ(r.back().head.find("Expect: 100"), std::string::npos);
  // Forced: written again although it would run now.
  versions_ = "VersionImage1=5.0r00-1&SysBooted=1";
  auto f = Soft();
  EXPECT_EQ(f->updateImage(&timeout, true), kDsRebootNecessary);
  EXPECT_EQ(Targets().back(), "/cgi-bin/fupload.cgi");
}

TEST_F(WebTest, UploadFailuresMapToTheirCodes) {
  struct Case {
    HttpAnswer answer;
    bool missingFile;
    int32_t image;
  } cases[] = {
      {{200, "update failed: checksum mismatch"}, false, kDsUpdateFailed},
      {{500, "complete"}, false, kDsUpdateFailed},
      {{200, "complete"}, true, kDsFileNotFound},
      {{200, "complete", 2, 1500}, false, kDsTimeout},  // answer stalls past the time-out
  };
  // Set before Soft(), which loads the entry. The stalling answer needs 1500 against this limit of
  // 500, so it must end as a timeout and not as a failed update.
  reg_.setDword(HKLM, kEntry, "Update Timeout Image", 500);
  for (const Case& c : cases) {
    // A status of 200 without "complete" fails, and so does "complete" under status 500: both the
    // status and the text have to be right.
    upload_ = c.answer;
    if (c.missingFile) reg_.setString(HKLM, kEntry, "Image File", (dir_ / "missing").string());
    auto s = Soft();
    uint32_t timeout = 0;
    EXPECT_EQ(s->updateImage(&timeout, false), c.image) << c.answer.body;
    if (c.missingFile) reg_.setString(HKLM, kEntry, "Image File", image_.string());
  }
  reg_.setString(HKLM, kEntry, "Image Version", "");
  auto s = Soft();
  EXPECT_EQ(s->updateImage(nullptr, false), kDsInvalidVersion);
}

TEST_F(WebTest, AnAbortEndsAStalledUpload) {
  upload_ = HttpAnswer{};
  upload_.stopReading = true;
  // Eight megabytes are meant to exceed what the socket buffers take, so the transfer really hangs
  // once the server stops reading.
  std::vector<char> big(8 << 20, 'i');
  std::ofstream(image_, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  auto s = Soft();
  auto started = std::chrono::steady_clock::now();
  // The abort has to come from another thread, as updateImage blocks. It waits for the upload
  // operation and then a little longer, so that it hits a transfer under way and not the steps
  // before it.
  std::thread aborter([&] {
    while (s->Operation() != DSOFT_OP_UPLOAD_IMAGE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s->AbortTransfer();
  });
  uint32_t timeout = 0;
  EXPECT_EQ(s->updateImage(&timeout, false), kDsUpdateFailed);
  // The thread uses s by reference, so it must end before s goes away.
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(WebTest, ModuleCompareAndUpload) {
  struct Case {
    const char* version;
    bool uploads;
  } cases[] = {{"2.3.0", false}, {"2.3", true}, {"2.4", true}};
  for (const Case& c : cases) {
    reg_.setString(HKLM, kEntry, "Module Version", c.version);
    auto s = Soft();
    // Counted after Soft(), so that its version query is not taken for an upload. updateModule
    // returns 0 with and without one, and only the requests tell them apart.
    size_t before = Targets().size();
    EXPECT_EQ(s->updateModule(false), 0) << c.version;
    auto t = Targets();
    EXPECT_EQ(t.size() > before && t.back() == "/cgi-bin/fupload.cgi", c.uploads) << c.version;
  }
  auto r = server_.requests();
  EXPECT_NE(r.back().body.find("name=\"UPD_FW_FileSOFTPACK\""), std::string::npos);
  EXPECT_NE(r.back().body.find("update software-package"), std::string::npos);
  EXPECT_NE(r.back().body.find("package bytes"), std::string::npos);
  // "complete" satisfies the image update but not this one, which needs "succeeded".
  upload_ = {200, "system-image update complete"};  // no "succeeded"
  auto s = Soft();
  EXPECT_EQ(s->updateModule(true), kDsUpdateFailed);
  reg_.setString(HKLM, kEntry, "Module File", "");
  auto e = Soft();
  EXPECT_EQ(e->updateModule(true), kDsSoftwareNotAvailable);
}

TEST_F(WebTest, RebootForgetsTheVersions) {
  auto s = Soft();
  EXPECT_EQ(s->reboot(), 0);
  EXPECT_EQ(Targets().back(),
            "/cgi-bin/formular.fcgi?FORM_ID=ASYS&REQ_TYPE=R&REQ_KEYS=dummy&FORM_TRIGGER=submit&SysRebootLock=1");
  // What was known describes the system before the restart, so the next user has to query again.
  EXPECT_EQ(s->Versions().known, 0u);
  EXPECT_EQ(s->Http().TotalTimeout(), 10000);  // no "Update Timeout Default": a bounded wait all the same
  reg_.setDword(HKLM, kEntry, "Update Timeout Default", 300);
  auto t = Soft();
  // Installed after Soft(), whose version query still needs the normal answer.
  server_.setScript([](const HttpRequest&) { return HttpAnswer{503, ""}; });
  EXPECT_EQ(t->reboot(), kDsCommonError);
  server_.setScript([](const HttpRequest&) { return HttpAnswer{200, "SysRebootLock=1", 2, 1500}; });
  EXPECT_EQ(t->reboot(), kDsTimeout);
  EXPECT_EQ(t->ResultText(), "timeout (-997)");
}

TEST_F(WebTest, SystemInformation) {
  server_.setScript([](const HttpRequest&) {
    return HttpAnswer{200, "VersionSystem=4.1r00&VersionUBoot=u&Systime=2026-01-01 10:00:00&MEMfree=5"};
  });
  CDeviceSoftware s("127.0.0.1:" + std::to_string(server_.port()));
  char out[kSystemInfoBytes];
  EXPECT_EQ(s.GetSystemInfo(out), 0);
  EXPECT_EQ(Targets().back(),
            "/cgi-bin/formular.fcgi?FORM_ID=GSINF&REQ_TYPE=R&REQ_KEYS=VersionSystem,VersionUBoot,VersionDIAG,"
            "VersionWLANap,VersionWLANsta,Systime,Uptime,CPUload,SDCfree,MEMfree");
  EXPECT_STREQ(out, "4.1r00");
  EXPECT_STREQ(out + 500, "2026-01-01 10:00:00");
  EXPECT_STREQ(out + 600, "");
  EXPECT_STREQ(out + 900, "5");
  int op = 9;
  EXPECT_EQ(s.GetProgress(&op, nullptr), -1);  // nothing runs: no status request
  // The 9 is overwritten although the call returns -1, and a null status pointer is accepted.
  EXPECT_EQ(op, DSOFT_OP_NONE);
  EXPECT_EQ(server_.requests().size(), 1u);

  // A 200 answer that holds none of the asked keys is no system
  // information: a failure, and the caller's texts stay as they were.
  for (const char* body : {"", "not found\n", "Other=1&VersionSystems=2&Uptime", "error"}) {
    server_.setScript([body](const HttpRequest&) { return HttpAnswer{200, body}; });
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(s.GetSystemInfo(out), kDsCommonError) << body;
    EXPECT_EQ(out[0], 'x') << body;
  }
  server_.setScript([](const HttpRequest&) { return HttpAnswer{200, "Uptime="}; });  // one key, even empty
  EXPECT_EQ(s.GetSystemInfo(out), 0);
  EXPECT_STREQ(out + 600, "");
}

TEST_F(WebTest, SetParameterRequestAndTimeout) {
  CDeviceConfig config("127.0.0.1:" + std::to_string(server_.port()));
  int value = 1;
  // The descriptor names the form and key behind its bar, and the value comes through the pointer.
  EXPECT_EQ(config.SetParameter(kDoipSetDescriptor, &value), 0);
  EXPECT_EQ(Targets().back(), "/cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=N&FORM_ID=AVMOD&DOIPset=1");
  EXPECT_EQ(config.Http().TotalTimeout(), 10000);
  EXPECT_FALSE(config.Busy());
  const char* text = "a&b=c";
  // The text is percent-encoded, since a plain "&" or "=" would split it into further parameters.
  // With no number after the type the limit is 3000.
  EXPECT_EQ(config.SetParameter("TEXT|FORM:Key", text), 0);
  EXPECT_EQ(Targets().back(), "/cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=N&FORM_ID=FORM&Key=a%26b%3Dc");
  EXPECT_EQ(config.Http().TotalTimeout(), 3000);
  // A value written in the descriptor itself is sent as it stands, so the pointer may be null.
  EXPECT_EQ(config.SetParameter("INT:1|AVMOD:DOIPset=4", nullptr), 0);
  EXPECT_EQ(Targets().back(), "/cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=N&FORM_ID=AVMOD&DOIPset=4");
  EXPECT_EQ(config.SetParameter("no bar", &value), -1000);
  server_.setScript([](const HttpRequest&) { return HttpAnswer{500, ""}; });
  EXPECT_EQ(config.SetParameter(kDoipSetDescriptor, &value), -1000);
  server_.setScript([](const HttpRequest&) { return HttpAnswer{200, "DOIPset=1", 2, 1500}; });
  // The 1 after INT sets a limit below the 1500 stall; the 3000 used without a number would have
  // let this answer through.
  EXPECT_EQ(config.SetParameter("INT:1|AVMOD:DOIPset", &value), -997);
}

TEST(IoctlCodes, UnknownCodeOrUnlockedDeviceIsNotSupported) {
  int value = 1;
  char out[kSystemInfoBytes];
  EXPECT_EQ(Ioctl("00000001", 0x1234, &value, out), ZV_NOT_SUPPORTED);
  EXPECT_EQ(Ioctl("00000001", 0x2000, &value, out), ZV_NOT_SUPPORTED);
  EXPECT_EQ(Ioctl("00000001", 0x107400, &value, out), ZV_NOT_SUPPORTED);
  // Null pointers throughout must give the same refusal, not a crash.
  EXPECT_EQ(Ioctl(nullptr, 0x7000, nullptr, nullptr), ZV_NOT_SUPPORTED);
}

}  // namespace
}  // namespace zv::locate
