// Tester-present groups: ISO 15765-2 links that would send the same
// functional tester present on the same bus share one sender, so that the
// bus sees one request per period instead of one per link. The links hold
// their group through shared pointers; a registry of weak pointers, ordered
// by the grouping key, lets the next link with the same key find it.
//
// Locks: the registry mutex around every registry access and each group's
// mutex around its members and timer; the registry first when both are
// held.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "protocol_server/engine/tester_present_link.h"
#include "protocol_server/engine/timer.h"

struct FW_LINK;

struct TesterPresentGroupingKey {
  uint32_t linkKey = 0;        // bytes 11-14 of the open-link message
  uint32_t bus = 0;            // the link's controller index
  std::vector<uint8_t> message;
  uint32_t identifier = 0;     // functional request identifier
  uint8_t address = 0;         // functional address byte
  uint8_t format = 0;          // functional format byte
  uint8_t filler = 0;
  uint8_t padding = 0;

  std::string ToString() const;
  bool operator<(const TesterPresentGroupingKey& other) const;
};

class TesterPresentGroup {
 public:
  explicit TesterPresentGroup(const std::string& name);
  TesterPresentGroup(const TesterPresentGroup&) = delete;
  TesterPresentGroup& operator=(const TesterPresentGroup&) = delete;

  void AddLink(TesterPresentGroupLink* link);
  void RemoveLink(TesterPresentGroupLink* link);
  // One pass: sends the group's tester present when its timer is due.
  void Process();
  // Makes a running timer due once its time-out has passed; true when due.
  bool CheckTimer();

  const std::string& Name() const { return name_; }
  size_t MemberCount();

 private:
  enum : uint32_t { TIMER_RUNNING_ = 1, TIMER_DUE_ = 3 };
  std::string name_;
  boost::timed_mutex lock_;
  std::set<TesterPresentGroupLink*> members_;
  uint32_t timerState_ = TIMER_DUE_;
  uint32_t timeoutUs_ = 0;
  int64_t start_ = 0;
  int64_t frequency_ = 0;
  uint8_t dueLogged_ = 0;
  uint8_t failureLogged_ = 0;
};

// False for a link that is not ISO 15765-2.
bool GetTesterPresentGroupingKey(FW_LINK* link, TesterPresentGroupingKey* key);
// The live group of the key, created and registered when there is none.
boost::shared_ptr<TesterPresentGroup> GetTesterPresentGroup(const TesterPresentGroupingKey& key);
// One pass over the registry (engine step, after the controller task).
void ProcessTesterPresentGroups();
// True when the link meets the condition for sharing a group's sender; such
// a link's own tester-present timer is not served.
bool PDU_bTesterPresentGrouped(FW_LINK* link);
// Registry entries (live or not yet erased); for tests.
size_t PDU_ulTesterPresentRegistrySize();
