// Threads, events and locks in the shape the device-side programs use them:
// auto- and manual-reset events whose waits take a time-out in milliseconds,
// threads that can be waited for with a time-out and whose shared data
// outlives a wait that gave up, and recursive critical sections (the
// original platform's critical sections may be re-entered by their owner).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zv::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

using CriticalSection = std::recursive_mutex;
using CriticalSectionLock = std::lock_guard<std::recursive_mutex>;

// An event object. An auto-reset event releases one wait per signal and
// clears itself on that release; a manual-reset event stays set until reset.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initialState = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // True when the event was signalled within `timeoutMs` (kInfinite waits
  // without limit). A successful wait on an auto-reset event consumes it.
  bool wait(uint32_t timeoutMs);
  bool isSet() const;

 private:
  const bool manual_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool state_;
};

// A started thread. The body's state is shared with the thread itself, so a
// Thread object may be dropped (closed) while the thread still runs: the
// thread is then detached and finishes on its own.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Starts `body` on a new thread; false when the thread cannot be made.
  bool start(std::function<void()> body);
  bool started() const { return state_ != nullptr; }
  // True when the thread ended within `timeoutMs` (kInfinite: no limit).
  // A thread that ended is joined; one that did not keeps running.
  bool wait(uint32_t timeoutMs);
  // Closes the handle: joins a finished thread, detaches a running one.
  void close();
  // The thread's numeric identifier (the kernel thread id), 0 before start.
  unsigned long id() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The calling thread's kernel thread id.
unsigned long currentThreadId();

void sleepMillis(uint32_t ms);

}  // namespace zv::platform
