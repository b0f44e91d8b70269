// CDeviceSoftware against the device simulator's web interface on loopback:
// a whole image update with its progress, reboot into the written slot, a
// package that becomes the running module, and the simulator's upload
// faults with the codes they end in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device_tools/locate/device_software.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/support/test_support.h"

namespace zv::locate {
namespace {

constexpr auto HKLM = platform::RegHive::LocalMachine;
const std::string kEntry = std::string(kModuleVersionsKey) + "DIAG\\2.4.0";

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The simulator as a child process with a web interface only.
class Simulator {
 public:
  explicit Simulator(const std::filesystem::path& dir) : control_(dir / "control.json") {
    port_ = freePort();
    Control("{}");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string sim = (test::sourceDir() / "sim" / "device" / "zelvorn_device.py").string();
    const std::string port = std::to_string(port_);
    const std::string ctl = control_.string();
    const std::string up = (dir / "uploads").string();
    const std::string rec = (dir / "record.jsonl").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("python3", "python3", sim.c_str(), "--tcp-address", "127.0.0.1", "--no-tcp", "--no-multicast",
               "--http-port", port.c_str(), "--control", ctl.c_str(), "--upload-dir", up.c_str(), "--record", rec.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ready_ = line == "ready";
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The whole set of switches (the simulator keeps keys that are left out).
  void Control(const std::string& json) {
    std::ofstream(control_.string() + ".tmp") << json;
    std::filesystem::rename(control_.string() + ".tmp", control_);
    platform::sleepMillis(20);
  }

 private:
  std::filesystem::path control_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

void makeFile(const std::string& args) {
  const std::string tool = (test::sourceDir() / "sim" / "device" / "make_update_file.py").string();
  ASSERT_EQ(std::system(("python3 " + zv::test::shellQuoted(tool) + " " + args).c_str()), 0) << args;
}

constexpr const char* kFaultsOff =
    "\"upload_rate\": 0, \"upload_fail\": false, \"upload_stall_after\": 0, \"truncate\": [], "
    "\"wrong_boot_echo\": false, \"http_status\": {}, \"reboot_ms\": 500";

class SimWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready());
    image_ = (dir_ / "image.bin").string();
    package_ = (dir_ / "package.bin").string();
    makeFile("image 6.0r00-1 " + zv::test::shellQuoted(image_) + " --size 2000000");
    makeFile("package DIAG 2.4.0 " + zv::test::shellQuoted(package_) + " --size 30000");
    reg_.deleteTree(HKLM, kModuleVersionsKey);
    reg_.createKey(HKLM, kEntry);
    reg_.setString(HKLM, kEntry, "Image File", image_);
    reg_.setString(HKLM, kEntry, "Image Version", "6.0r00-1");
    reg_.setString(HKLM, kEntry, "Module Name", "DIAG");
    reg_.setString(HKLM, kEntry, "Module File", package_);
    reg_.setString(HKLM, kEntry, "Module Version", "2.4.0");
    reg_.setDword(HKLM, kEntry, "Image Boot Timeout", 30000);
    reg_.setDword(HKLM, kEntry, "Update Timeout Default", 3000);
    Faults("\"write_ms\": 100");
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::ifstream in(dir_ / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"http\"") == std::string::npos || line.find("fupload") != std::string::npos) {
        std::printf("%s\n", line.c_str());
      }
    }
  }
  void Faults(const std::string& extra) { sim_.Control(std::string("{") + kFaultsOff + ", " + extra + "}"); }
  std::unique_ptr<CDeviceSoftware> Soft() {
    auto s = std::make_unique<CDeviceSoftware>(sim_.address());
    s->Http().SetRetryDelay(50);
    EXPECT_EQ(s->requestModule("DIAG", "2.4.0"), 0);
    return s;
  }
  std::filesystem::path dir_ = test::freshDir("simweb");
  Simulator sim_{dir_};
  platform::RegistryStore reg_ = platform::RegistryStore::machine();
  std::string image_, package_;
};

// The device's status answers while it writes the image come one per poll
// from a script, so the test's own polls drive them: a failed status answer
// in the middle, and the last answer only after the upload has ended (the
// client's percentage has fallen back by then).
constexpr const char* kWriteScript =
    "\"write_script\": [\"unpacking\", \"unpacking .\", \"unpacking . .\", \"writing image 45%\", "
    "{\"http\": 500}, \"writing image 90%\", \"writing image 100%\", \"::check:: image 6.0r00-1 verified\"]";

TEST_F(SimWebTest, ImageUpdateWithProgressRebootAndModule) {
  Faults(std::string("\"upload_rate\": 4000000, ") + kWriteScript);
  auto s = Soft();
  EXPECT_EQ(s->Versions().bootedSlot, 1);
  uint32_t timeout = 0;
  auto update = std::async(std::launch::async, [&] { return s->updateImage(&timeout, false); });
  std::vector<int> estimates;
  bool anyNews = false;
  int failedPolls = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Poll as the device thread does, until the upload is over; the script
  // moves on only with these polls.
  while (update.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    int op = 0;
    bool news = false;
    int p = s->GetProgress(&op, &news);
    if (op != DSOFT_OP_UPLOAD_IMAGE) continue;
    if (p < 0) {
      ++failedPolls;
      continue;
    }
    estimates.push_back(p);
    anyNews = anyNews || news;
  }
  ASSERT_EQ(update.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(update.get(), kDsRebootNecessary);
  EXPECT_EQ(timeout, 30000u);
  EXPECT_TRUE(anyNews);
  EXPECT_GE(failedPolls, 1);  // the scripted failure, which changed nothing
  for (size_t k = 0; k < estimates.size(); ++k) {
    EXPECT_LE(estimates[k], 100);
    if (k > 0) {
      EXPECT_GE(estimates[k], estimates[k - 1]) << "poll " << k;
    }
  }
  // The scripted polls are the seven up to the first 100: unpacking (15 to
  // 35), then the device's own percentages and the check, the last one after
  // the end. A poll that still came after it stays at 100.
  auto first100 = std::find(estimates.begin(), estimates.end(), 100);
  ASSERT_TRUE(first100 != estimates.end());
  ASSERT_GE(first100 - estimates.begin(), 6);
  for (auto it = first100; it != estimates.end(); ++it) EXPECT_EQ(*it, 100);
  const std::vector<int> tail(first100 - 6, first100 + 1);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_GE(tail[k], 15);
    EXPECT_LE(tail[k], 35);
  }
  EXPECT_EQ(std::vector<int>(tail.begin() + 3, tail.end()), (std::vector<int>{62, 89, 95, 100}));
  if (HasFailure()) {
    for (int p : estimates) std::printf("estimate %d\n", p);
  }

  EXPECT_EQ(s->reboot(), 0);
  // The simulator reboots for 500 ms, 200 ms after its answer: back once it
  // reports the new slot.
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((s->QueryVersions() != 0 || s->Versions().bootedSlot != 2) && std::chrono::steady_clock::now() < back) {
    platform::sleepMillis(50);
  }
  EXPECT_EQ(s->Versions().bootedSlot, 2);
  ASSERT_NE(s->Versions().BootedImage(), nullptr);
  EXPECT_EQ(*s->Versions().BootedImage(), "6.0r00-1");
  EXPECT_EQ(s->updateImage(&timeout, false), 0);  // now it runs

  EXPECT_EQ(s->updateModule(false), 0);
  s->QueryVersions();
  EXPECT_EQ(s->Versions().running, "DIAG 2.4.0");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "uploads" / "image-slot2.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "uploads" / "package-DIAG.bin"));
}

TEST_F(SimWebTest, UploadFaultsEndInTheirCodes) {
  struct Case {
    const char* faults;
    bool corrupt;
    int32_t result;
  } cases[] = {
      {"\"upload_fail\": true", false, kDsUpdateFailed},
      {"\"truncate\": [\"fupload.cgi\"]", false, kDsUpdateFailed},
      {"\"http_status\": {\"fupload.cgi\": 500}", false, kDsUpdateFailed},
      {"\"write_ms\": 0", true, kDsUpdateFailed},  // checksum does not fit
      {"\"upload_stall_after\": 200000", false, kDsTimeout},
      {"\"upload_rate\": 200000", false, kDsTimeout},
  };
  for (const Case& c : cases) {
    if (c.corrupt) makeFile("image 6.0r00-1 " + zv::test::shellQuoted(image_) + " --size 2000000 --corrupt");
    // Only the cases that wait for the device have a time limit.
    reg_.setDword(HKLM, kEntry, "Update Timeout Image", c.result == kDsTimeout ? 1500 : 0);
    Faults(c.faults);
    auto s = Soft();
    uint32_t timeout = 0;
    EXPECT_EQ(s->updateImage(&timeout, true), c.result) << c.faults;  // forced: the slots do not matter
    if (c.corrupt) makeFile("image 6.0r00-1 " + zv::test::shellQuoted(image_) + " --size 2000000");
  }
}

TEST_F(SimWebTest, StalledUploadAbortedAndFailedQuery) {
  Faults("\"upload_stall_after\": 100000");
  auto s = Soft();
  std::thread aborter([&] {
    while (s->Operation() != DSOFT_OP_UPLOAD_IMAGE) platform::sleepMillis(5);
    platform::sleepMillis(500);
    s->AbortTransfer();
  });
  auto t0 = std::chrono::steady_clock::now();
  uint32_t timeout = 0;
  EXPECT_EQ(s->updateImage(&timeout, false), kDsUpdateFailed);
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  Faults("\"http_status\": {\"SMGNT\": 500}");
  CDeviceSoftware broken(sim_.address());
  EXPECT_EQ(broken.requestModule("DIAG", "2.4.0"), kDsCommonError);
}

}  // namespace
}  // namespace zv::locate
