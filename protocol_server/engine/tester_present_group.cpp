/*
 * Sends one shared tester present for ISO 15765-2 links whose grouping keys compare equal. A key
 * built from a link's parameters leads through the registry to a group, to which links are added
 * as members. Each pass walks the registry, drops entries whose group has died and lets the others
 * check their timers. A due group has its members merge their parameters into one request, and its
 * timer restarts only once that request was queued.
 */
#include "protocol_server/engine/tester_present_group.h"

#include <algorithm>
#include <map>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/weak_ptr.hpp>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu_link_state.h"
#include "protocol_server/engine/timer.h"

namespace {

using Registry = std::map<TesterPresentGroupingKey, boost::weak_ptr<TesterPresentGroup>>;

// Built before the server entry runs, destroyed after it.
boost::mutex g_registryMutex;
Registry g_registry;

// The engine step never blocks on a group for long: a group whose lock
// cannot be had in this time sends at the next pass.
const boost::posix_time::milliseconds kGroupLockWait(20);

// Whole seconds and the remainder are scaled apart so that multiplying by 1000000 does not
// overflow on long spans. At 10000000 ticks per second, 25000000 ticks give 2 * 1000000 + 5000000
// * 1000000 / 10000000 = 2500000.
int64_t elapsedUs(int64_t start, int64_t frequency) {
  const uint64_t ticks = static_cast<uint64_t>(TIMER_llCounterNow() - start);
  const uint64_t f = frequency > 0 ? static_cast<uint64_t>(frequency) : 1u;
  return static_cast<int64_t>((ticks / f) * 1000000u + (ticks % f) * 1000000u / f);
}

}  // namespace

// Becomes the group's name in the log. Link key, filler and padding are left out, so two different
// groups can show the same text. Identifier 0x7df appears as 7df, or as 000007dfx when format bit
// 0x02 is set.
std::string TesterPresentGroupingKey::ToString() const {
  std::string text = (boost::format("Bus=%d, ") % static_cast<int32_t>(bus)).str();
  if ((format & 0x02) != 0)
    text += (boost::format("%08xx") % identifier).str();
  else
    text += (boost::format("%03x") % identifier).str();
  if ((format & 0x08) != 0) text += (boost::format(":%02x") % unsigned(address)).str();
  for (uint8_t b : message) text += (boost::format(" %02x") % unsigned(b)).str();
  return text;
}

// Every field has to take part, since the map treats keys that order neither way as the same
// group. The first two compare as signed, so 0xFFFFFFFF sorts before 0.
bool TesterPresentGroupingKey::operator<(const TesterPresentGroupingKey& o) const {
  const int32_t k = static_cast<int32_t>(linkKey), ok = static_cast<int32_t>(o.linkKey);
  if (k != ok) return k < ok;
  const int32_t b = static_cast<int32_t>(bus), ob = static_cast<int32_t>(o.bus);
  if (b != ob) return b < ob;
  if (message != o.message) return message < o.message;
  if (identifier != o.identifier) return identifier < o.identifier;
  if (address != o.address) return address < o.address;
  if (format != o.format) return format < o.format;
  if (filler != o.filler) return filler < o.filler;
  return padding < o.padding;
}

TesterPresentGroup::TesterPresentGroup(const std::string& name)
    : name_(name), frequency_(TIMER_llCounterFrequency()) {}

void TesterPresentGroup::AddLink(TesterPresentGroupLink* link) {
  boost::timed_mutex::scoped_lock guard(lock_);
  members_.insert(link);
}

void TesterPresentGroup::RemoveLink(TesterPresentGroupLink* link) {
  boost::timed_mutex::scoped_lock guard(lock_);
  members_.erase(link);
}

size_t TesterPresentGroup::MemberCount() {
  boost::timed_mutex::scoped_lock guard(lock_);
  return members_.size();
}

// Takes no lock itself; Process calls it with lock_ held. A timer still running reports the time
// left, which is above zero here: a time-out of 2000000 with 1500000 elapsed notes 500000
// microseconds.
bool TesterPresentGroup::CheckTimer() {
  if (timerState_ != TIMER_RUNNING_) return timerState_ == TIMER_DUE_;
  const int64_t elapsed = elapsedUs(start_, frequency_);
  if (elapsed >= int64_t{timeoutUs_}) {
    timerState_ = TIMER_DUE_;
    return true;
  }
  TIMER_vNotePassDue(static_cast<uint32_t>(int64_t{timeoutUs_} - elapsed));
  return false;
}

void TesterPresentGroup::Process() {
  boost::unique_lock<boost::timed_mutex> guard(lock_, kGroupLockWait);
  if (!guard.owns_lock()) return;
  // A group not yet due has told the serving loop's rest its deadline.
  if (timerState_ == TIMER_RUNNING_ && !CheckTimer()) return;
  if (timerState_ != TIMER_DUE_) return;
  TesterPresentGroupLink::TesterPresentParams* params = nullptr;
  // The first member gets null and makes the parameters; later ones merge into them. A null return
  // keeps what earlier members produced.
  for (TesterPresentGroupLink* member : members_) {
    TesterPresentGroupLink::TesterPresentParams* merged = member->GetTesterPresentParams(params);
    if (merged != nullptr) params = merged;
  }
  const std::unique_ptr<TesterPresentGroupLink::TesterPresentParams> owned(params);
  // Without parameters the timer stays due, so the next pass asks the members again.
  if (params == nullptr) return;
  if (dueLogged_ == 0) {
    LOG_Printf(LOG_ubLogSwitch, "INFO: %s: TesterPresent is due to send, TesterPresentTime=%lu",
               name_.c_str(), static_cast<unsigned long>(params->period));
    dueLogged_ = 1;
  }
  if (!params->Send()) {
    TIMER_vNotePassDue(0);  // tried again in the next pass
    if (failureLogged_ == 0)
      LOG_Printf(LOG_ubLogSwitch, "INFO: %s: TesterPresent failed to send", name_.c_str());
    failureLogged_ = 1;
    return;
  }
  if (failureLogged_ != 0) LOG_Printf(LOG_ubLogSwitch, "INFO: %s: TesterPresent sent", name_.c_str());
  failureLogged_ = 0;
  // The next period counts from this send, not from the old deadline, so a late send is not
  // followed by a catch-up burst.
  timerState_ = TIMER_RUNNING_;
  timeoutUs_ = params->period;
  start_ = TIMER_llCounterNow();
  dueLogged_ = 0;
}

bool GetTesterPresentGroupingKey(FW_LINK* link, TesterPresentGroupingKey* key) {
  if (link->linkType != LINK_TYPE_ISO15765 || link->application == nullptr ||
      link->transport == nullptr)
    return false;
  const comparam_A163& a = link->application->a163;
  const comparam_I49& t = link->transport->i49;
  key->linkKey = link->groupingValue;
  key->bus = link->controllerNumber;
  // The length byte is the client's; the message field holds 12 bytes.
  const uint32_t n = std::min<uint32_t>(a.TesterPresentMessageLength, CP_MESSAGE_SIZE);
  key->message.assign(a.CP_TesterPresentMessage, a.CP_TesterPresentMessage + n);
  key->identifier = t.CP_CanFuncReqId;
  key->address = t.CP_CanFuncReqExtAddr;
  key->format = t.CP_CanFuncReqFormat;
  key->filler = t.CP_CanFillerByte;
  key->padding = t.CP_CanFillerByteHandling;
  return true;
}

boost::shared_ptr<TesterPresentGroup> GetTesterPresentGroup(const TesterPresentGroupingKey& key) {
  boost::mutex::scoped_lock guard(g_registryMutex);
  // operator[] inserts an empty weak pointer for a new key; its lock() yields null just as for a
  // dead group, so one branch covers both. The mutex, held throughout, keeps two callers from
  // creating twin groups.
  boost::weak_ptr<TesterPresentGroup>& entry = g_registry[key];
  boost::shared_ptr<TesterPresentGroup> group = entry.lock();
  if (!group) {
    group = boost::shared_ptr<TesterPresentGroup>(new TesterPresentGroup(key.ToString()));
    entry = group;
  }
  return group;
}

void ProcessTesterPresentGroups() {
  boost::mutex::scoped_lock guard(g_registryMutex);
  for (Registry::iterator it = g_registry.begin(); it != g_registry.end();) {
    // This shared pointer keeps the group alive through Process even if its last link lets go
    // meanwhile.
    boost::shared_ptr<TesterPresentGroup> group = it->second.lock();
    if (!group) {
      it = g_registry.erase(it);
      continue;
    }
    group->Process();
    ++it;
  }
}

size_t PDU_ulTesterPresentRegistrySize() {
  boost::mutex::scoped_lock guard(g_registryMutex);
  return g_registry.size();
}

// Judged from the link's current state on every call, so the answer changes once the link leaves
// COMMUNICATION.
bool PDU_bTesterPresentGrouped(FW_LINK* link) {
  if (link->linkType != LINK_TYPE_ISO15765 || link->rub_Status != COMMUNICATION ||
      link->application == nullptr)
    return false;
  const comparam_A163& a = link->application->a163;
  // A shared request goes out as one single frame: an empty message or one
  // longer than a single frame takes would never be sent by the group.
  return a.CP_TesterPresentGrouping != 0 && a.CP_TesterPresentHandling == 1 &&
         a.CP_TesterPresentAddrMode == 1 && a.CP_TesterPresentSendType == 0 &&
         a.CP_TesterPresentReqRsp == 0 && a.TesterPresentMessageLength >= 1 &&
         a.TesterPresentMessageLength <= 6;
}
