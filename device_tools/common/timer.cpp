#include "device_tools/common/timer.h"

namespace zv::device {

CTimer::CTimer(uint32_t periodMs, uint32_t stopWaitMs, platform::MonotonicClock& clock)
    : state_(std::make_shared<State>()), stopWaitMs_(stopWaitMs) {
  state_->clock = &clock;
  state_->period = periodMs;
}

CTimer::~CTimer() { Stop(); }

void CTimer::SetEvent(std::shared_ptr<platform::Event> event) {
  std::lock_guard<std::mutex> g(state_->fireLock);
  state_->event = std::move(event);
  ownsEvent_ = false;
}

std::shared_ptr<platform::Event> CTimer::GetEvent() const {
  std::lock_guard<std::mutex> g(state_->fireLock);
  return state_->event;
}

bool CTimer::Wait(uint32_t timeoutMs) const {
  auto ev = GetEvent();
  return ev ? ev->wait(timeoutMs) : false;
}

bool CTimer::Start() {
  {
    std::lock_guard<std::mutex> g(state_->fireLock);
    if (!state_->event) {
      state_->event = std::make_shared<platform::Event>(false, false);
      ownsEvent_ = true;
    }
  }
  state_->run = true;
  std::shared_ptr<State> st = state_;
  return thread_.start([st] { ThreadTimer(st); });
}

void CTimer::Restart() {
  std::lock_guard<std::mutex> g(state_->fireLock);
  // From the clock, not from the thread's last look at it: a thread held
  // up between two looks would otherwise date the restart back and fire
  // before a full period has passed.
  const uint64_t now = state_->clock->nowMs();
  state_->now = now;
  state_->lastFiring = now;
  if (state_->event) state_->event->reset();
}

void CTimer::Stop() {
  state_->run = false;
  if (thread_.started()) {
    thread_.wait(stopWaitMs_);
    thread_.close();
  }
  if (ownsEvent_) {
    std::lock_guard<std::mutex> g(state_->fireLock);
    state_->event.reset();
    ownsEvent_ = false;
  }
}

void CTimer::ThreadTimer(const std::shared_ptr<State>& st) {
  uint64_t t = st->clock->nowMs();
  {
    std::lock_guard<std::mutex> g(st->fireLock);
    st->start = t;
    st->now = t;
    st->lastFiring = t;
  }
  // The first firing comes at the earliest 1000 ms after the start.
  while (st->run && st->clock->nowMs() - st->start < 1000) platform::sleepMillis(1);
  while (st->run) {
    {
      std::lock_guard<std::mutex> g(st->fireLock);
      uint64_t now = st->clock->nowMs();
      st->now = now;
      uint32_t period = st->period;
      if (now - st->lastFiring >= period) {
        if (st->event && period != 0) st->event->set();
        st->lastFiring = now;
      }
    }
    platform::sleepMillis(1);
  }
}

}  // namespace zv::device
