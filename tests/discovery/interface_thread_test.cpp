#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

#include "device_tools/common/settings.h"
#include "device_tools/discovery/interface_thread.h"
#include "platform/registry.h"

using namespace zv::device;
namespace {

// A clock that moves only when told to and says when its readers have seen
// a step: the interface thread's timers poll it each on its own thread, so
// a test that steps again before they looked would merge two steps into one
// (and on a slow machine see a firing the steps were chosen to avoid).
class WatchedClock final : public zv::platform::MonotonicClock {
 public:
  uint64_t nowMs() const override {
    std::lock_guard<std::mutex> g(lock_);
    ++reads_[std::this_thread::get_id()];
    ++allReads_[std::this_thread::get_id()];
    return now_;
  }
  void advance(uint64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    now_ += ms;
    reads_.clear();
  }
  // Threads that read the clock at least `times` times since the last step.
  size_t readers(int times) const {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const auto& entry : reads_) n += entry.second >= times ? 1 : 0;
    return n;
  }
  // Every look one thread took at the clock, steps or not.
  int allReads(std::thread::id thread) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = allReads_.find(thread);
    return it == allReads_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex lock_;
  mutable std::map<std::thread::id, int> reads_;
  mutable std::map<std::thread::id, int> allReads_;
  uint64_t now_ = 1000000;
};

void settings(uint32_t allowed) {
  auto reg = zv::platform::RegistryStore::machine();
  const auto HKLM = zv::platform::RegHive::LocalMachine;
  reg.createKey(HKLM, kSettingsKey);
  reg.setDword(HKLM, kSettingsKey, "Time Request", 300);
  reg.setDword(HKLM, kSettingsKey, "Time Master", 2000);
  reg.setDword(HKLM, kSettingsKey, "Time Multicast Request Allowed", allowed);
}

struct Harness {
  WatchedClock clock;
  std::atomic<int> sends{0};
  InterfaceNode node;
  std::shared_ptr<zv::platform::Event> otherPc = std::make_shared<zv::platform::Event>();
  std::atomic<std::thread::id> interfaceThread{};
  zv::platform::Thread thread;

  Harness() {
    node.address = htonl(0x0A000001u);
    node.mask = htonl(0xFFFFFF00u);
    node.running = 1;
    InterfaceThreadHooks hooks;
    hooks.clock = &clock;
    hooks.openReceivers = false;
    hooks.otherPcRequest = otherPc;
    hooks.send = [this](const DiscoveryRequest& r, uint32_t) {
      EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 16), "10.0.0.1/24");
      ++sends;
      return true;
    };
    thread.start([this, hooks] {
      interfaceThread = std::this_thread::get_id();
      NetworkInterfaceThread(&node, hooks);
    });
    // The timers count their first second from their threads' first look
    // at the clock: a step before it would be lost.
    for (int i = 0; i < 60000 && clock.readers(3) < 2; ++i) zv::platform::sleepMillis(1);
    EXPECT_GE(clock.readers(3), 2u) << "the timer threads never started";
  }
  ~Harness() {
    node.running = 0;
    thread.wait(zv::platform::kInfinite);
  }
  // Waits in real time for the count, then a little longer to see no more.
  int settle(int expect) {
    for (int i = 0; i < 2000 && sends < expect; ++i) zv::platform::sleepMillis(2);
    zv::platform::sleepMillis(60);
    return sends;
  }
  // The other PC's request, once the thread has acted on it: its master
  // time counts from the clock of the moment it restarts its two timers,
  // which comes after it takes the event (the event resets itself then),
  // so the clock must not move before both restarts have read it. Between
  // sends the interface thread reads the clock only in those restarts.
  void otherPcRequest() {
    const int before = clock.allReads(interfaceThread);
    otherPc->set();
    for (int i = 0; i < 20000 && (otherPc->isSet() || clock.allReads(interfaceThread) < before + 2); ++i)
      zv::platform::sleepMillis(1);
    ASSERT_FALSE(otherPc->isSet()) << "the thread never took the other PC's request";
    ASSERT_GE(clock.allReads(interfaceThread), before + 2) << "the thread never restarted its timers";
  }
  // Steps the clock, then waits until both timer threads have looked at
  // the new time after deciding on it (a third look; the interface thread
  // itself reads the clock at most twice a step, when it restarts them).
  void advance(uint64_t ms) {
    clock.advance(ms);
    for (int i = 0; i < 60000 && clock.readers(3) < 2; ++i) zv::platform::sleepMillis(1);
    ASSERT_GE(clock.readers(3), 2u) << "the timer threads never saw the clock step";
  }
};

}  // namespace

TEST(InterfaceThread, TwoRequestsAtStartWhenAllowedIsZero) {
  settings(0);
  Harness run;
  EXPECT_EQ(run.settle(2), 2);
}

TEST(InterfaceThread, OneRequestAtStartOtherwiseThenOnePerPeriod) {
  settings(30000);
  Harness run;
  EXPECT_EQ(run.settle(1), 1);
  run.advance(999);
  EXPECT_EQ(run.settle(1), 1);  // timers fire 1 s after their start at the earliest
  run.advance(1);
  EXPECT_EQ(run.settle(2), 2);
  run.advance(300);
  EXPECT_EQ(run.settle(3), 3);
}

TEST(InterfaceThread, AnotherPcsRequestSilencesUntilTimeMaster) {
  settings(30000);
  Harness run;
  ASSERT_EQ(run.settle(1), 1);
  run.advance(1000);
  ASSERT_EQ(run.settle(2), 2);
  run.otherPcRequest();
  run.advance(300);
  run.advance(300);
  run.advance(1000);
  run.advance(300);
  EXPECT_EQ(run.settle(2), 2);  // silent: the master time has not passed
  // 2000 ms after the other PC's request; the request timer fired last at
  // 1900, so only the master timer falls due at this step.
  run.advance(100);
  EXPECT_EQ(run.settle(3), 3);  // at once, then on the usual period
  run.advance(300);
  EXPECT_EQ(run.settle(4), 4);
}
