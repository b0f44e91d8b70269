/*
 * Implements events and threads on a mutex and a condition variable, with waits that test a
 * predicate, so spurious wake-ups and signals sent before the wait are handled. A Thread shares
 * its State with the running body, while state_ and thread_ have no lock of their own, so calls on
 * one Thread object must not overlap.
 */
#include "platform/sync.h"

#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv::platform {

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), state_(initialState) {}

void Event::set() {
  {
    std::lock_guard<std::mutex> g(m_);
    state_ = true;
  }
  if (manual_) {
    cv_.notify_all();
  } else {
    // One waiter is enough, as the first to wake clears state_ under the lock; two set() calls
    // before a wait release just one wait.
    cv_.notify_one();
  }
}

void Event::reset() {
  std::lock_guard<std::mutex> g(m_);
  state_ = false;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> g(m_);
  return state_;
}

bool Event::wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(m_);
  auto ready = [this] { return state_; };
  if (timeoutMs == kInfinite) {
    cv_.wait(lk, ready);
  } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  if (!manual_) state_ = false;
  return true;
}

struct Thread::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<unsigned long> tid{0};
};

Thread::~Thread() { close(); }

bool Thread::start(std::function<void()> body) {
  close();
  auto st = std::make_shared<State>();
  try {
    // The lambda owns a copy of st, so done can still be written after close() has dropped state_.
    thread_ = std::thread([st, body = std::move(body)] {
      {
        std::lock_guard<std::mutex> g(st->m);
        st->tid = currentThreadId();
      }
      st->cv.notify_all();
      body();
      std::lock_guard<std::mutex> g(st->m);
      st->done = true;
      st->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  state_ = st;
  return true;
}

bool Thread::wait(uint32_t timeoutMs) {
  if (!state_) return true;
  {
    std::unique_lock<std::mutex> lk(state_->m);
    auto done = [this] { return state_->done; };
    if (timeoutMs == kInfinite) {
      state_->cv.wait(lk, done);
    } else if (!state_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done)) {
      return false;
    }
  }
  // The body has returned by now, so the join waits only for the thread's last steps. state_ is
  // kept, so a later wait succeeds at once.
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::close() {
  if (!state_) return;
  bool done;
  {
    std::lock_guard<std::mutex> g(state_->m);
    done = state_->done;
  }
  if (thread_.joinable()) {
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  state_.reset();
}

unsigned long Thread::id() const {
  if (!state_) return 0;
  std::unique_lock<std::mutex> lk(state_->m);
  // start() can return before the new thread has stored its id; after one second without it the
  // result is 0.
  state_->cv.wait_for(lk, std::chrono::seconds(1), [this] { return state_->tid != 0; });
  return state_->tid;
}

unsigned long currentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

void sleepMillis(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zv::platform
