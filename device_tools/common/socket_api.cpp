/*
 * Counts open start-ups in one process-wide atomic counter.
 */
#include "device_tools/common/socket_api.h"

#include <atomic>

namespace zv::device {

namespace {
std::atomic<int> g_users{0};
}

bool StartWindowsSocketAPI() {
  ++g_users;
  return true;
}

void StopWindowsSocketAPI() {
  // A failed exchange reloads n, so surplus or concurrent stops never push the count below zero.
  int n = g_users.load();
  while (n > 0 && !g_users.compare_exchange_weak(n, n - 1)) {
  }
}

int WindowsSocketAPIUsers() { return g_users.load(); }

}  // namespace zv::device
