#include "device_tools/discovery/lifetime.h"

#include <cctype>
#include <csignal>
#include <unistd.h>

#include "device_tools/common/debug_trace.h"
#include "device_tools/common/settings.h"
#include "device_tools/common/timer.h"
#include "device_tools/discovery/service_main.h"
#include "platform/named_mutex.h"

namespace zv::device {

namespace {
void endOnTerm(int) { ::_exit(0); }
}  // namespace

bool IsDynamicCommandLine(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  std::string lower;
  for (char c : tail) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "/dynamic";
}

void RunDynamicLifetime(uint32_t periodMs, const std::function<bool()>& locatorInUse) {
  CTimer lifetime(periodMs);
  lifetime.Start();
  bool announced = false;
  for (;;) {
    bool inUse = locatorInUse();
    if (inUse) {
      if (announced) DebugTrace().Print("REVIVED\n");
      announced = false;
      lifetime.Restart();
    }
    if (lifetime.Wait(1000)) {
      // The period may run out while the locator is there: in every pass
      // when it is shorter than a pass, or when a pass is held up past it
      // on a loaded machine. Only a locator that is gone ends the process.
      if (!locatorInUse()) break;
      continue;
    }
    if (inUse) continue;
    if (!announced) {
      DebugTrace().Print("TTL --> %lus     TIMEOUT STARTED\n", static_cast<unsigned long>(periodMs / 1000));
      announced = true;
    }
    uint64_t due = lifetime.LastFiring() + periodMs;
    uint64_t now = lifetime.Now();
    uint64_t remaining = due > now ? due - now : 0;
    if (remaining < 10000 || (remaining / 1000) % 10 == 0) {
      DebugTrace().Print("TTL --> %lus\n", static_cast<unsigned long>(remaining / 1000));
    }
  }
  lifetime.Stop();
}

int wWinMain(int argc, const char* const* argv) {
  // Ending from outside (zelvornset /termapp) ends the process at once with 0.
  std::signal(SIGTERM, endOnTerm);
  Registry settings;
  settings.RetrieveValues();
  DebugTrace().SetEnabled(ReadDebugViewSetting());
  DebugTrace().SetPrefix("zelvornapp: ");

  platform::NamedMutex service;
  service.createOrOpen(kServiceMutex);
  bool dynamic = IsDynamicCommandLine(argc, argv);
  DebugTrace().Print(dynamic ? "DYNAMIC\n" : "PERMANENT\n");

  static ServiceMain main;  // its threads run until the process ends
  if (!StartThreadServiceMain(&main)) {
    service.close();
    return 0;
  }
  if (!dynamic) {
    for (;;) platform::sleepMillis(100);
  }
  RunDynamicLifetime(settings.dwTimeMulticastRequestAllowed,
                     [] { return platform::NamedMutex::exists(kLocatorMutex); });
  service.close();
  DebugTrace().Print("EXIT\n");
  // The process ends with all its threads, as the original does.
  ::_exit(0);
}

}  // namespace zv::device
