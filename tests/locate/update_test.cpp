// The update thread's steps against a scripted web interface, and the device
// thread's update states against a scripted device command port, a scripted
// web interface and a clock of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_tools/locate/device_update.h"
#include "device_tools/locate/locator.h"
#include "device_tools/locate/module_info.h"
#include "device_tools/locate/tray_message.h"
#include "device_tools/locate/update_request.h"
#include "device_tools/locate/update_thread.h"
#include "fake_device.h"
#include "platform/registry.h"
#include "platform/window_message.h"

namespace zv::locate {
namespace {

// Exercises the update code at three levels. StepRig commands single steps of the update thread
// and waits for each result. DeviceUpdateTest plays the device thread itself, passing each state
// that the session's Step returns back into the next Step until the update ends. The request tests
// call the mode parsing, the update decision and RequestModules directly. The library's log, its
// last error and the refresh flags are process-wide, so the fixtures clear what would carry over
// from one test to the next.
constexpr auto HKLM = platform::RegHive::LocalMachine;

// ---------------------------------------------------------------------------
// Log lines of the library

std::mutex g_logLock;
std::vector<std::string> g_log;

// The update thread logs while a test is counting, so both sides take g_logLock.
void capture(uint32_t, int, const char* line) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_log.emplace_back(line);
}

// Old lines are cleared before the handler is registered, so the counts cover just what is logged
// from here on. The store is global, so a test needs no more than one of these at a time.
struct LogCapture {
  LogCapture() {
    {
      std::lock_guard<std::mutex> g(g_logLock);
      g_log.clear();
    }
    RegisterLogHandler(&capture, 0);
  }
  ~LogCapture() { RegisterLogHandler(nullptr, 0); }
  // Counts lines, not occurrences: a line that holds the text twice adds one. A line may contain a
  // line break, so a searched text can span "CORRUPT\nUpdate AGAIN".
  int Count(const std::string& part) const {
    std::lock_guard<std::mutex> g(g_logLock);
    int n = 0;
    for (const auto& l : g_log) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

std::string LastError() {
  // The buffer starts zeroed, so the result is an empty string if nothing is written to it.
  char text[1024] = {};
  ZV_DWORD size = sizeof(text);
  CLocator::Instance().GetError(text, &size);
  return text;
}

// ---------------------------------------------------------------------------
// A scripted web interface

class FakeSoftware final : public UpdateSoftware {
 public:
  // The scripted results are read on the update thread, in part without the lock, so a test sets
  // them before it commands the step that uses them.
  int32_t requestResult = 0;
  int32_t imageResult = 0;
  // Handed out only when imageResult is 1, the result that asks for a reboot.
  uint32_t imageRebootTimeout = 0;
  int32_t rebootResult = 0;
  int32_t moduleResult = 0;
  // While set, updateImage runs as an upload: it reports operation 2 and
  // waits until `uploadPolls` progress polls or an abort.
  bool upload = false;
  // Counts against `polls`, which is not reset between uploads: a second upload on the same object
  // starts with the polls of the first already counted.
  int uploadPolls = 0;
  // While set, updateModule runs as a package upload (operation 3) the same
  // way, with the same progress script.
  bool moduleUpload = false;
  std::vector<std::pair<int32_t, bool>> progress;  // per poll: percent, news
  std::function<void()> onReboot;
  std::function<void()> onModule;

  int requestCalls = 0, imageCalls = 0, rebootCalls = 0, moduleCalls = 0;
  bool lastImageForce = false, lastModuleForce = false;
  // Stays set once an abort has come: a later scripted upload on this object ends at once with
  // -994. A step without `upload` or `moduleUpload` is not affected.
  bool aborted = false;
  int polls = 0;

  // The names are not looked at here; a test checks them through the library's log line of the
  // call.
  int32_t requestModule(const char*, const char*) override {
    ++requestCalls;
    return last_ = requestResult;
  }
  int32_t updateImage(uint32_t* rebootTimeout, bool force) override {
    std::unique_lock<std::mutex> lk(m_);
    ++imageCalls;
    lastImageForce = force;
    if (upload) {
      operation_ = 2;
      cv_.notify_all();
      // The wait gives up m_, which lets GetProgress and AbortTransfer in from the other thread.
      // The 20 seconds keep a test from hanging when nobody polls; after them the call goes on to
      // imageResult as if the upload had finished.
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return aborted || polls >= uploadPolls; });
      // Back to 0 while m_ is still held, so a poll that comes after the upload finds no transfer,
      // returns -1 and is not counted.
      operation_ = 0;
      if (aborted) return last_ = -994;
    }
    if (imageResult == 1) *rebootTimeout = imageRebootTimeout;
    return last_ = imageResult;
  }
  int32_t reboot() override {
    ++rebootCalls;
    // Runs on the update thread inside the reboot step, so the versions it sets are in place
    // before the step's result is known to the device thread.
    if (onReboot) onReboot();
    return last_ = rebootResult;
  }
  int32_t updateModule(bool force) override {
    ++moduleCalls;
    lastModuleForce = force;
    if (moduleUpload) {
      // The lock lasts for this block only, so onModule below runs without m_ held. An aborted
      // upload returns before onModule, which leaves the device's module as it was.
      std::unique_lock<std::mutex> lk(m_);
      operation_ = 3;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return aborted || polls >= uploadPolls; });
      operation_ = 0;
      if (aborted) return last_ = -994;
    }
    if (onModule) onModule();
    return last_ = moduleResult;
  }
  std::string ResultText() const override { return "code (" + std::to_string(last_) + ")"; }
  int32_t GetProgress(int* operation, bool* news) override {
    std::lock_guard<std::mutex> g(m_);
    *operation = operation_;
    *news = false;
    if (operation_ != 2 && operation_ != 3) return -1;
    int32_t p = -1;
    // With the script {10, 40, 70} and uploadPolls 3, the polls return 10, 40 and 70, and the
    // third raises `polls` to 3 and wakes the upload. A poll past the end of the script returns -1
    // without news, which is what a stalled transfer looks like.
    if (static_cast<size_t>(polls) < progress.size()) {
      // A module upload has no percentage: whatever the script holds, -1 is returned and only the
      // news flag counts.
      p = operation_ == 2 ? progress[polls].first : -1;
      *news = progress[polls].second;
    }
    // Raised under m_, the lock under which the upload's wait checks it, so the wake-up cannot be
    // missed.
    ++polls;
    cv_.notify_all();
    return p;
  }
  void AbortTransfer() override {
    std::lock_guard<std::mutex> g(m_);
    aborted = true;
    cv_.notify_all();
  }
  // Until the update thread has begun the upload, however slow the machine.
  bool WaitForUpload() {
    std::unique_lock<std::mutex> lk(m_);
    // True at once if the upload is already running. After an upload has ended this waits the full
    // minute and returns false, so call it only while one is still to come or in progress.
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return operation_ == 2 || operation_ == 3; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_: 0 without a transfer, 2 during an image upload, 3 during a module upload.
  int operation_ = 0;
  // The result of the latest call, which ResultText turns into the "code (1)" that the log checks
  // look for.
  int32_t last_ = 0;
};

// The record of a running device thread whose requested module is DIAG 2.4.0. The serial number
// comes back in the tests as the "1234567: " in front of log lines and as the wParam of the tray
// messages.
std::shared_ptr<THREAD_INFO> NewRecord() {
  auto info = std::make_shared<THREAD_INFO>();
  info->pLocator = &CLocator::Instance();
  info->dwSerial = 1234567;
  info->bRun = 1;
  info->bLifeSign = 1;
  info->pCastResponse = std::make_unique<device::DeviceRecord>();
  std::strcpy(info->pCastResponse->ipv4, "127.0.0.1");
  CopyText(info->szIpAddress, "127.0.0.1");
  CopyText(info->szRequestedModule, "DIAG");
  CopyText(info->szRequestedVersion, "2.4.0");
  CopyText(info->szRegistryModuleName, "DIAG");
  CopyText(info->szRegistryModuleVersion, "2.4.0");
  return info;
}

// The flags belong to the one CLocator of the process; left set, they would force writes in the
// tests that follow.
void ResetRefresh() {
  CLocator::Instance().bRefreshImage = 0;
  CLocator::Instance().bRefreshModule = 0;
}

// ---------------------------------------------------------------------------
// The update thread alone

struct StepRig {
  std::shared_ptr<THREAD_INFO> info = NewRecord();
  std::shared_ptr<SoftwareSlot> slot = std::make_shared<SoftwareSlot>();
  std::shared_ptr<FakeSoftware> sw = std::make_shared<FakeSoftware>();
  std::thread thread;

  StepRig() {
    ResetRefresh();
    // The event, the run flag and the idle state must be in place before the thread starts,
    // because it works with them from its first pass.
    info->hEventUpdateStepReady = std::make_shared<platform::Event>(false, false);
    info->bUpdateRun = 1;
    info->eUpdateState = ESTATE_UPDATE_IDLE;
    auto s = sw;
    // The factory gives out the same fake for any address, so the test can read the counters of
    // the very object the thread uses.
    thread = std::thread([this, s] { ThreadUpdate(info, slot, [s](const std::string&) { return s; }); });
  }
  ~StepRig() {
    // The thread uses this object's members through `this`, so it is told to end and joined before
    // they are destroyed.
    info->bUpdateRun = 0;
    thread.join();
    ResetRefresh();
  }
  // Commands one step once the thread is idle; its result, 0 without one.
  uint32_t Command(EUpdateState state) {
    // Waits up to 5 seconds (500 times 10 ms) for the last step to be over. The state is the only
    // command channel, so a new value stored too early would mix with the step still in progress.
    for (int i = 0; i < 500 && info->eUpdateState != ESTATE_UPDATE_IDLE; ++i) platform::sleepMillis(10);
    EXPECT_EQ(info->eUpdateState, ESTATE_UPDATE_IDLE);
    info->eUpdateState = state;
    if (!info->hEventUpdateStepReady->wait(5000)) return 0;
    return info->dwRetValUpdateStep;
  }
};

TEST(UpdateThread, AnEntryThatCannotBeReadFailsTheStartAndWritesNothing) {
  LogCapture log;
  {
    // The rig has a block of its own: its destructor joins the update thread, so the thread's log
    // lines are complete before they are counted below.
    StepRig rig;
    rig.sw->requestResult = -1000;
    EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_START), ZELVORN_UPDATE_FAILED);
    EXPECT_EQ(LastError(), "Update image start failed");
    EXPECT_EQ(rig.Command(ESTATE_UPDATE_MODULE_START), ZELVORN_UPDATE_FAILED);
    EXPECT_EQ(LastError(), "Update module start failed");
    EXPECT_EQ(rig.sw->imageCalls, 0);
    EXPECT_EQ(rig.sw->moduleCalls, 0);
    EXPECT_EQ(rig.slot->Get(), rig.sw);  // published while the thread runs
  }
  EXPECT_GE(log.Count("##### ESTATE_UPDATE_ERROR"), 1);
  EXPECT_EQ(log.Count("SetLastError(Update image start failed)"), 1);
}

// Four steps on one update thread share a single load of the entry: the first image step calls
// requestModule, and the reboot, the repeated image step and the module step do not call it again.
TEST(UpdateThread, ImageRebootAndModuleLoadTheEntryOnce) {
  LogCapture log;
  StepRig rig;
  rig.sw->imageResult = 1;
  rig.sw->imageRebootTimeout = 45000;
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_START), ZELVORN_UPDATE_REBOOT);
  EXPECT_EQ(rig.info->dwRebootTimeout, 45000u);
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_REBOOT), ZELVORN_UPDATE_SUCCESS);
  rig.sw->imageResult = 0;  // the repeated image update finds it running
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_START), ZELVORN_UPDATE_SUCCESS);
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_MODULE_START), ZELVORN_UPDATE_SUCCESS);
  EXPECT_EQ(rig.sw->requestCalls, 1);
  EXPECT_EQ(log.Count("##### oDSoft.requestModule(\"DIAG\", \"2.4.0\")"), 1);
  EXPECT_EQ(rig.sw->imageCalls, 2);
  EXPECT_EQ(rig.sw->moduleCalls, 1);
  EXPECT_EQ(log.Count("##### oDSoft.updateImage(reboot timeout) returned --> code (1)  - timeout --> 45000"), 1);
  EXPECT_EQ(log.Count("##### oDSoft.updateModule(....) returned --> code (0)  -- 0"), 1);
}

// Result -997 of a reboot counts as success on images 5431-478 and 5431-479 only. Both conditions
// are needed: 5431-480 with -997 fails, and so does 5431-479 with -1000.
TEST(UpdateThread, StepFailuresAndTheRebootQuirkImages) {
  struct Case {
    const char* image;
    int32_t rebootResult;
    uint32_t want;
  } cases[] = {
      {"4.1r00-5431-479", -997, ZELVORN_UPDATE_SUCCESS}, {"4.1r00-5431-478", -997, ZELVORN_UPDATE_SUCCESS},
      {"4.1r00-5431-480", -997, ZELVORN_UPDATE_FAILED},  {"4.1r00-5431-479", -1000, ZELVORN_UPDATE_FAILED},
      {"4.1r00-5431-480", 0, ZELVORN_UPDATE_SUCCESS},
  };
  for (const auto& c : cases) {
    StepRig rig;
    CopyText(rig.info->szDeviceImageVersion, c.image);
    rig.sw->rebootResult = c.rebootResult;
    EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_REBOOT), c.want) << c.image << " " << c.rebootResult;
    if (c.want == ZELVORN_UPDATE_FAILED) {
      EXPECT_EQ(LastError(), "Reboot failed");
    }
  }
  // Here the entry loads and the update call itself fails, which gives "Update image failed"
  // instead of the "Update image start failed" of an entry that cannot be read.
  StepRig rig;
  rig.sw->imageResult = -994;
  rig.sw->moduleResult = -994;
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_START), ZELVORN_UPDATE_FAILED);
  EXPECT_EQ(LastError(), "Update image failed");
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_MODULE_START), ZELVORN_UPDATE_FAILED);
  EXPECT_EQ(LastError(), "Update module failed");
}

// The flags are read at each step, not when the thread starts: setting bRefreshImage between two
// image steps changes `force` for the second. Each flag works for its own kind, so bRefreshModule
// alone leaves the image step unforced.
TEST(UpdateThread, RefreshModesForceTheWrites) {
  StepRig rig;
  CLocator::Instance().bRefreshModule = 1;
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_MODULE_START), ZELVORN_UPDATE_SUCCESS);
  EXPECT_TRUE(rig.sw->lastModuleForce);
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_START), ZELVORN_UPDATE_SUCCESS);
  EXPECT_FALSE(rig.sw->lastImageForce);
  CLocator::Instance().bRefreshImage = 1;
  EXPECT_EQ(rig.Command(ESTATE_UPDATE_IMAGE_START), ZELVORN_UPDATE_SUCCESS);
  EXPECT_TRUE(rig.sw->lastImageForce);
}

// ---------------------------------------------------------------------------
// The device thread's update states

uint16_t ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system choose a free one, which getsockname then reads back. The
  // socket never listens and is closed, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// The test's own thread takes the part of the device thread, while the session runs the update
// thread beside it. The device starts with image A and module 2.3.0, the registry entry asks for B
// and 2.4.0, and the hooks of the scripted web interface move the device from one to the other.
class DeviceUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRefresh();
    auto reg = platform::RegistryStore::machine();
    std::string key = std::string(kModuleVersionsKey) + "DIAG\\2.4.0";
    ASSERT_EQ(reg.createKey(HKLM, key), 0);
    reg.setString(HKLM, key, "Image File", "/tmp/image.tgz");
    reg.setString(HKLM, key, "Image Version", "B");
    reg.setString(HKLM, key, "Module Name", "DIAG");
    reg.setString(HKLM, key, "Module File", "/tmp/diag.pkg");
    reg.setString(HKLM, key, "Module Version", "2.4.0");

    // Each frame is answered with success for its id. Frame 3 also carries the versions, at the
    // start "IMAGE=A&DIAG=2.3.0". They are read under m_ because SetDevice changes them from the
    // update thread.
    device_.setScript([this](const device::NET_FRAME& f) {
      uint32_t ok = device::kReplySuccess | f.id;
      if (f.id == 3) {
        std::lock_guard<std::mutex> g(m_);
        return std::vector<test::ReplyPart>{{test::FakeDevice::frame(ok, "IMAGE=" + image_ + "&DIAG=" + module_)}};
      }
      return std::vector<test::ReplyPart>{{test::FakeDevice::frame(ok)}};
    });
    ASSERT_TRUE(device_.ok());
    net_.SetAddress("127.0.0.1");
    net_.SetPort(device_.port());
    ASSERT_TRUE(net_.Connect());
    // This lock is the first of the two that the full image update later counts; the second
    // follows the reboot.
    ASSERT_TRUE(net_.DeviceLock());
    // The record must agree with image_ and module_ at the start, since the update tells a changed
    // image from an unchanged one by what the device ran before.
    CopyText(info_->szDeviceImageVersion, "A");
    CopyText(info_->szDeviceModule, "DIAG");
    CopyText(info_->szDeviceModuleVersion, "2.3.0");
    ASSERT_EQ(tray_.create(kTrayWindowTitle), 0);

    // The fixed waits are switched off, and the step time-out is 3000 ms of the manual clock, not
    // of real time.
    settings_.timeAfterRebootCommand = 0;
    settings_.timeAfterNetworkSwitchedOff = 0;
    settings_.timeAfterNetworkReconnect = 0;
    settings_.timeUpdateStepAbort = 3000;
    env_.clock = &clock_;
    // A sleep of the session moves the manual clock instead of waiting, so time-outs of many
    // seconds pass within a few real milliseconds per sleep.
    env_.sleep = [this](uint32_t ms) { Advance(ms); };
    auto sw = sw_;
    env_.makeSoftware = [sw](const std::string&) { return sw; };
  }
  void TearDown() override {
    // The session goes first: its threads still use the clock, the record and the scripted web
    // interface.
    session_.reset();
    ResetRefresh();
  }

  // Time passes for the timers; their threads get a moment to see it.
  void Advance(uint32_t ms) {
    clock_.advance(ms);
    platform::sleepMillis(3);
  }
  void SetDevice(const std::string& image, const std::string& module) {
    std::lock_guard<std::mutex> g(m_);
    image_ = image;
    module_ = module;
  }
  // Runs the states as the device thread does, from the request on, until
  // the update is over; the state it ended in (normal, or error before the
  // error step ran).
  EDeviceState Run(uint32_t kind, int maxPasses = 3000) {
    // The session is kept between runs of one test, so a second Run also shows that nothing of the
    // first update is left in it. A test that wants a new one resets session_ before.
    if (!session_) session_ = NewDeviceUpdate(info_, settings_, env_);
    info_->dwRequestKind = kind;
    // Starts at 2 so that the 0 (success) or 1 (failure) a test finds afterwards was written by
    // the update itself.
    info_->dwUpdateStatus = 2;
    if (!session_->Begin(kind)) return ESTATE_DEVICE_ERROR;
    EDeviceState state = kind == 1 ? ESTATE_DEVICE_IMAGE_UPDATE_START : ESTATE_DEVICE_MODULE_UPDATE;
    // Bounds the loop, so states that never reach an end fail the test instead of hanging it.
    for (int i = 0; i < maxPasses; ++i) {
      // Called before the step of that state runs, so a test can change the port or the clock just
      // ahead of it.
      if (onPass_) onPass_(state);
      state = session_->Step(net_, state);
      if (state == ESTATE_DEVICE_NORMAL || state == ESTATE_DEVICE_ERROR) return state;
      if (!info_->bLifeSign) Advance(100);  // the pass's sleep without life signs
    }
    ADD_FAILURE() << "the update did not end";
    return state;
  }
  // The error step of the device thread.
  void ErrorStep() {
    // Needed after a failed run only: a successful one has already set dwRequestKind back to 0 by
    // itself.
    info_->bUpdateRun = 0;
    session_->Finish(net_);
    info_->dwRequestKind = 0;
  }
  std::vector<platform::WindowMessage> TrayMessages() {
    // Reads until no message comes within the wait. The messages are taken out, so a second call
    // returns only newer ones.
    std::vector<platform::WindowMessage> out;
    platform::WindowMessage m;
    while (tray_.receive(m, 50)) out.push_back(m);
    return out;
  }
  std::string ProgressText() { return info_->szProgressText; }
  // An update that ended failed because the device runs `image`.
  void ExpectNotTaken(const LogCapture& log, const std::string& image) {
    // The counts are exact, so this is called after one failed update and before the next one logs
    // to the same capture.
    EXPECT_EQ(log.Count("Update to Image Version " + image + " --> FAILED"), 1);
    EXPECT_EQ(log.Count("Update to Image Version " + image + " --> SUCCESS"), 0);
    EXPECT_EQ(info_->dwUpdateStatus, 1u);
    EXPECT_EQ(LastError(), "Update image not taken");
  }
  int Frames(uint32_t id, uint32_t param) {
    // Looks at all frames since the device started, those of SetUp included.
    int n = 0;
    for (const auto& f : device_.requests()) n += f.id == id && f.parameter == param ? 1 : 0;
    return n;
  }

  std::mutex m_;
  std::string image_ = "A";
  std::string module_ = "2.3.0";
  test::FakeDevice device_{"127.0.0.1", 0};
  CNetwork net_;
  std::shared_ptr<THREAD_INFO> info_ = NewRecord();
  std::shared_ptr<FakeSoftware> sw_ = std::make_shared<FakeSoftware>();
  platform::ManualClock clock_;
  DeviceThreadSettings settings_;
  UpdateEnvironment env_;
  // Declared after the clock and the environment it works with, and so destroyed before them.
  std::unique_ptr<UpdateSession> session_;
  std::function<void(EDeviceState)> onPass_;
  platform::MessageWindow tray_;
};

TEST_F(DeviceUpdateTest, ImageRebootVersionCheckAndModule) {
  LogCapture log;
  sw_->upload = true;
  sw_->uploadPolls = 3;
  sw_->progress = {{10, true}, {40, true}, {70, true}};
  sw_->imageResult = 1;
  sw_->imageRebootTimeout = 30000;
  // The reboot changes the image only. The version check after it therefore finds B as wanted but
  // still module 2.3.0, which sends the update on to the module step.
  sw_->onReboot = [this] { SetDevice("B", "2.3.0"); };
  sw_->onModule = [this] { SetDevice("B", "2.4.0"); };
  EXPECT_EQ(Run(1), ESTATE_DEVICE_NORMAL);
  EXPECT_EQ(info_->dwUpdateStatus, 0u);
  EXPECT_EQ(info_->dwRequestKind, 0u);
  EXPECT_EQ(ProgressText(), "Module Update");
  EXPECT_EQ(sw_->requestCalls, 1);
  EXPECT_EQ(sw_->moduleCalls, 1);
  // The reboot announced with its time-out, a new lock after it.
  EXPECT_EQ(Frames(2, 30000), 1);
  EXPECT_EQ(Frames(0, 0), 2);
  EXPECT_EQ(std::string(info_->szDeviceModuleVersion), "2.4.0");
  EXPECT_TRUE(info_->hEventModulesKnown.isSet());
  auto msgs = TrayMessages();
  std::vector<std::pair<uint32_t, int64_t>> got;
  for (const auto& m : msgs) {
    EXPECT_EQ(m.wParam, 1234567);
    got.emplace_back(m.message, m.lParam);
  }
  // The three scripted percentages arrive as 1025 messages, followed by a 100 that is not in the
  // script. Then come one 1026 for the reboot and two 1028.
  std::vector<std::pair<uint32_t, int64_t>> want = {{1025, 10},   {1025, 40}, {1025, 70}, {1025, 100},
                                                    {1026, 20000}, {1028, 0},  {1028, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.Count("Update to Image Version B --> SUCCESS"), 1);
  EXPECT_EQ(log.Count("1234567: module mismatch DIAG/2.4.0 <> DIAG/2.3.0"), 1);
  EXPECT_EQ(log.Count("Network switched off"), 1);
  EXPECT_EQ(log.Count("Device Lock --> SUCCESS"), 1);
  EXPECT_EQ(log.Count("Update thread terminated"), 1);
  EXPECT_EQ(log.Count("oTimerUpdateStepAbort expired"), 0);
}

TEST_F(DeviceUpdateTest, AStalledUploadIsAbortedAndTheThreadStaysUsable) {
  LogCapture log;
  sw_->upload = true;
  sw_->uploadPolls = 1000;
  // Two polls with news, then silence, also past the end of the script. As uploadPolls is 1000,
  // only the abort can end this upload in time.
  sw_->progress = {{5, true}, {6, true}, {6, false}, {6, false}, {6, false}, {6, false}, {6, false}};
  EXPECT_EQ(Run(1), ESTATE_DEVICE_ERROR);
  EXPECT_TRUE(sw_->aborted);
  EXPECT_EQ(info_->dwUpdateStatus, 1u);
  EXPECT_EQ(LastError(), "Update image failed");
  EXPECT_EQ(log.Count("1234567: oTimerUpdateStepAbort expired"), 1);
  // News kept the timer from expiring: not before three quiet polls.
  EXPECT_GE(sw_->polls, 5);
  ErrorStep();
  EXPECT_EQ(log.Count("Update thread terminated"), 1);
  EXPECT_TRUE(info_->bLifeSign);
  EXPECT_TRUE(net_.Connected());

  // A module update after it runs as usual.
  sw_->onModule = [this] { SetDevice("A", "2.4.0"); };
  EXPECT_EQ(Run(2), ESTATE_DEVICE_NORMAL);
  EXPECT_EQ(info_->dwUpdateStatus, 0u);
  EXPECT_EQ(sw_->moduleCalls, 1);
  EXPECT_EQ(sw_->requestCalls, 2);  // a new update thread loads the entry again
}

// A module upload that the device takes and never answers (no "Update
// Timeout Module" in the entry): the image's bound holds it too, and the
// update ends failed.
TEST_F(DeviceUpdateTest, AModuleUploadThatIsNeverAnsweredIsAbortedAndTheUpdateFails) {
  LogCapture log;
  sw_->moduleUpload = true;
  sw_->uploadPolls = 1000;
  sw_->progress = {{-1, true}, {-1, true}, {-1, false}, {-1, false}, {-1, false}, {-1, false}, {-1, false}};
  bool begun = false;
  onPass_ = [&](EDeviceState state) {
    if (state != ESTATE_DEVICE_MODULE_UPDATE_PROCESS) return;
    // Holds the manual clock until the upload has really begun; otherwise the time-out could pass
    // on a slow machine before any data moved. Asked until it has succeeded once, because after
    // the abort the wait would last its full minute.
    if (!begun) begun = sw_->WaitForUpload();
    Advance(100);
  };
  EXPECT_EQ(Run(2), ESTATE_DEVICE_ERROR);
  EXPECT_TRUE(sw_->aborted);
  EXPECT_EQ(info_->dwUpdateStatus, 1u);
  EXPECT_EQ(log.Count("1234567: oTimerUpdateStepAbort expired"), 1);
  // Data that moved kept the timer from expiring.
  EXPECT_GE(sw_->polls, 5);
  ErrorStep();
  EXPECT_EQ(log.Count("Update thread terminated"), 1);
}

TEST_F(DeviceUpdateTest, ADeviceThatDoesNotComeBackEndsInTheRebootTimeout) {
  LogCapture log;
  sw_->imageResult = 1;
  sw_->imageRebootTimeout = 2000;
  uint16_t closed = ClosedPort();
  // The port changes just before the first attempt to reach the rebooted device, so the reboot
  // step itself still succeeds and the reconnects are what fails, until the 2000 ms are used up.
  onPass_ = [&](EDeviceState s) {
    if (s == ESTATE_DEVICE_IMAGE_WAIT_FOR_SYSTEM_ALIVE) net_.SetPort(closed);
  };
  EXPECT_EQ(Run(1), ESTATE_DEVICE_ERROR);
  EXPECT_EQ(info_->dwUpdateStatus, 1u);
  EXPECT_EQ(log.Count("1234567: oTimerRebootTimeout expired: 2000"), 1);
  EXPECT_EQ(ProgressText(), "Device Reboot");
  ErrorStep();
  // Nothing to lock: the life signs resume and fail, which ends the thread
  // as for a lost device.
  EXPECT_FALSE(net_.Connected());
  EXPECT_TRUE(info_->bLifeSign);
}

// Without an onReboot hook the device still reports A after each reboot. That makes one write and
// two repeats, logged as 1/2 and 2/2, so three image calls and three reboots on a single load of
// the entry.
TEST_F(DeviceUpdateTest, AnUnchangedImageIsWrittenAgainUpToTheRetryNumberAndFailsTheUpdate) {
  LogCapture log;
  sw_->imageResult = 1;
  sw_->onModule = [this] { SetDevice("A", "2.4.0"); };
  // The module step still runs; the update fails for the image.
  EXPECT_EQ(Run(1), ESTATE_DEVICE_ERROR);
  EXPECT_EQ(sw_->imageCalls, 3);
  EXPECT_EQ(sw_->rebootCalls, 3);
  EXPECT_EQ(sw_->requestCalls, 1);
  EXPECT_EQ(sw_->moduleCalls, 1);
  EXPECT_EQ(log.Count("Update to Image Version A --> CORRUPT\nUpdate AGAIN --> 1/2"), 1);
  EXPECT_EQ(log.Count("Update to Image Version A --> CORRUPT\nUpdate AGAIN --> 2/2"), 1);
  ExpectNotTaken(log, "A");
  int reboots = 0;
  for (const auto& m : TrayMessages()) reboots += m.message == 1026 ? 1 : 0;
  EXPECT_EQ(reboots, 3);
  ErrorStep();
  EXPECT_EQ(info_->dwRequestKind, 0u);

  // The next update starts afresh: the image taken this time, it succeeds.
  sw_->onReboot = [this] { SetDevice("B", "2.4.0"); };
  EXPECT_EQ(Run(1), ESTATE_DEVICE_NORMAL);
  EXPECT_EQ(info_->dwUpdateStatus, 0u);
}

// C is neither the old image A nor the wanted B. The image did change, so it is not written again,
// but the update still ends failed after the module step.
TEST_F(DeviceUpdateTest, AnotherImageVersionThanTheEntrysFailsTheUpdate) {
  LogCapture log;
  sw_->imageResult = 1;
  sw_->onReboot = [this] { SetDevice("C", "2.3.0"); };
  sw_->onModule = [this] { SetDevice("C", "2.4.0"); };
  EXPECT_EQ(Run(1), ESTATE_DEVICE_ERROR);
  EXPECT_EQ(sw_->imageCalls, 1);  // a changed version is not written again
  EXPECT_EQ(sw_->moduleCalls, 1);
  EXPECT_EQ(log.Count("1234567: image version C <> requested image version B"), 1);
  ExpectNotTaken(log, "C");

  // With the module already running the update ends at the version check,
  // failed all the same.
  ErrorStep();
  SetDevice("A", "2.4.0");
  // The record goes back to A as well, so that C after the reboot is again a change and not an
  // unchanged image to be written once more.
  CopyText(info_->szDeviceImageVersion, "A");
  sw_->onReboot = [this] { SetDevice("C", "2.4.0"); };
  EXPECT_EQ(Run(1), ESTATE_DEVICE_ERROR);
  EXPECT_EQ(sw_->moduleCalls, 1);
  EXPECT_EQ(log.Count("Module is running always! --> go to normal state"), 1);
  EXPECT_EQ(info_->dwUpdateStatus, 1u);
}

TEST_F(DeviceUpdateTest, AnImageThatNeedsNoRebootGoesStraightToTheModule) {
  // Result 0 means the image needs nothing more: no reboot call and no 1026 message. The failure
  // then comes from the module step alone.
  sw_->imageResult = 0;
  sw_->moduleResult = -994;
  EXPECT_EQ(Run(1), ESTATE_DEVICE_ERROR);
  EXPECT_EQ(info_->dwUpdateStatus, 1u);
  EXPECT_EQ(sw_->rebootCalls, 0);
  EXPECT_EQ(sw_->moduleCalls, 1);
  for (const auto& m : TrayMessages()) EXPECT_NE(m.message, 1026u);
  ErrorStep();
  EXPECT_EQ(info_->dwRequestKind, 0u);
}

TEST_F(DeviceUpdateTest, AfterTheRebootARunningModuleEndsTheUpdateUnlessARefreshIsAsked) {
  sw_->imageResult = 1;
  sw_->onReboot = [this] { SetDevice("B", "2.4.0"); };
  EXPECT_EQ(Run(1), ESTATE_DEVICE_NORMAL);
  EXPECT_EQ(sw_->moduleCalls, 0);
  EXPECT_EQ(info_->dwUpdateStatus, 0u);

  SetDevice("A", "2.4.0");
  CopyText(info_->szDeviceImageVersion, "A");
  // The second part starts from a fresh state: image A, life signs on and a new session. The
  // module already runs as 2.4.0, so only the refresh flag can bring about the one module call.
  info_->bLifeSign = 1;
  CLocator::Instance().bRefreshModule = 1;
  session_.reset();
  EXPECT_EQ(Run(1), ESTATE_DEVICE_NORMAL);
  EXPECT_EQ(sw_->moduleCalls, 1);
}

TEST_F(DeviceUpdateTest, EndingTheThreadDuringAnUploadStopsIt) {
  sw_->upload = true;
  sw_->uploadPolls = 1000000;
  settings_.timeUpdateStepAbort = 0;  // never expires
  session_ = NewDeviceUpdate(info_, settings_, env_);
  ASSERT_TRUE(session_->Begin(1));
  EDeviceState state = ESTATE_DEVICE_IMAGE_UPDATE_START;
  for (int i = 0; i < 5; ++i) state = session_->Step(net_, state);
  EXPECT_EQ(state, ESTATE_DEVICE_IMAGE_UPDATE_PROCESS);
  // Makes sure the update thread is inside the upload; a session ended earlier would not show that
  // a running transfer is stopped.
  ASSERT_TRUE(sw_->WaitForUpload());
  auto t0 = std::chrono::steady_clock::now();
  info_->bRun = 0;
  session_.reset();
  EXPECT_TRUE(sw_->aborted);
  // Well below the 20 seconds after which the scripted upload gives up by itself, so a pass shows
  // that the abort ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// ---------------------------------------------------------------------------
// The update request

TEST(UpdateRequest, ModesInAnyCaseAndAsDigits) {
  struct Case {
    const char* text;
    UpdateMode mode;
  } cases[] = {{"REFRESHIMAGE", UpdateMode::RefreshImage}, {"1", UpdateMode::RefreshImage},
               {"UpdateDisabled", UpdateMode::UpdateDisabled}, {"2", UpdateMode::UpdateDisabled},
               {"UpdateApp", UpdateMode::UpdateApp}, {"3", UpdateMode::UpdateApp},
               {"refreshapp", UpdateMode::RefreshApp}, {"4", UpdateMode::RefreshApp},
               {"RefreshAppOnce", UpdateMode::RefreshAppOnce}, {"5", UpdateMode::RefreshAppOnce},
               {"", UpdateMode::Normal}, {"6", UpdateMode::Normal}, {"UPDATEAPP ", UpdateMode::Normal}};
  for (const auto& c : cases) EXPECT_EQ(ParseUpdateMode(c.text), c.mode) << c.text;
}

// The result is 0 for no update, 1 for one that starts with the image and 2 for the module only.
// UpdateApp disregards a different image, and the refresh modes ask for an update even when all
// versions agree.
TEST(UpdateRequest, Decisions) {
  UpdateVersions same{"B", "DIAG", "2.4.0", "B", "DIAG", "2.4.0"};
  UpdateVersions otherImage{"A", "DIAG", "2.4.0", "B", "DIAG", "2.4.0"};
  UpdateVersions otherModule{"B", "DIAG", "2.3.0", "B", "DIAG", "2.4.0"};
  // Module names are compared with their case: "diag" against "DIAG" counts as another module and
  // gives 2.
  UpdateVersions otherCase{"B", "diag", "2.4.0", "B", "DIAG", "2.4.0"};
  struct Case {
    UpdateMode mode;
    bool refresh;
    const UpdateVersions& v;
    uint32_t kind;
  } cases[] = {
      {UpdateMode::Normal, false, same, 0},        {UpdateMode::Normal, false, otherImage, 1},
      {UpdateMode::Normal, false, otherModule, 2}, {UpdateMode::Normal, false, otherCase, 2},
      {UpdateMode::UpdateApp, false, otherImage, 0}, {UpdateMode::UpdateApp, false, otherModule, 2},
      {UpdateMode::RefreshApp, false, same, 2},    {UpdateMode::RefreshAppOnce, false, same, 2},
      {UpdateMode::RefreshImage, true, same, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideUpdate(c.mode, c.refresh, c.v), c.kind);
}

// RefreshAppOnce needs a locked device, so it ends in ZV_NOT_LOCKED and the mode stays in the
// registry for the next request. A disabled update returns ZV_OK even without a device, and null
// arguments are answered with ZV_NOT_LOCKED.
TEST(UpdateRequest, WithoutALockedDevice) {
  auto reg = platform::RegistryStore::machine();
  std::string key = std::string(kModuleVersionsKey) + "DIAG\\9.9";
  ASSERT_EQ(reg.createKey(HKLM, key), 0);
  reg.setString(HKLM, key, "", "RefreshAppOnce");
  EXPECT_EQ(RequestModules("0000001", "DIAG", "9.9"), ZV_NOT_LOCKED);
  // Not used up by a request that started nothing.
  EXPECT_EQ(reg.queryString(HKLM, key, "").value_or(""), "RefreshAppOnce");
  reg.setString(HKLM, key, "", "updatedisabled");
  EXPECT_EQ(RequestModules("0000001", "DIAG", "9.9"), ZV_OK);
  EXPECT_EQ(RequestModules(nullptr, nullptr, nullptr), ZV_NOT_LOCKED);
  ResetRefresh();
}

}  // namespace
}  // namespace zv::locate
