// Test harness for the engine step: fake protocol layers that answer with
// scripted results through the real operation table and call back into
// the engine from inside the step (from the fake controller task or from
// their fetch), an engine clock that only the test moves, and the client's
// side of the server socket, decoded into readable lines.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_server/engine/comparam_sets.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/layer_ops.h"
#include "protocol_server/engine/pdu_step_ops.h"
#include "protocol_server/engine/timer.h"

namespace zv::step {

using Bytes = std::vector<uint8_t>;

// One scripted outcome of a fetch.
struct Scripted {
  enum Kind { RESPONSE, NEGATIVE, RAW } kind = RESPONSE;
  Bytes bytes;           // the response as the layer received it
  int32_t result = 0;    // RAW: R
  uint16_t error = 0;    // E
  uint32_t header = 0;   // H
  uint32_t urid = 0x100;
};

struct RequestSeen {
  uint8_t kind;
  uint8_t copType;
  uint8_t flags;
  Bytes data;
};

// The fake layer's control block.
struct FakeBlock {
  std::deque<Scripted> fetches;
  Bytes buffer;
  uint32_t urid = 0x100;
  uint32_t acceptance = 0;
  std::vector<RequestSeen> requests;
  std::deque<uint8_t> answers;  // request answers; TAKEN when empty
  int appState = 0;
  int resets = 0;
  int connects = 0;
  int disconnects = 0;
  std::map<uint8_t, uint32_t> controls;  // answers to PDU_LAYER_CONTROL queries
  TIMER stateTimer{};  // the layer's state timer, when no answer is scripted for its remaining time
  std::vector<std::pair<uint8_t, uint32_t>> commands;
};

// One client message as the test reads it.
struct Out {
  uint8_t type = 0;
  uint16_t link = 0;
  uint32_t hCop = 0;
  uint32_t value = 0;
  uint16_t code = 0;
  uint32_t urid = 0;
  uint32_t acceptance = 0;
  Bytes data;
  std::vector<uint32_t> values;
  std::string text;  // log line
  std::string str() const;
};

// A ComPrimitive message (client type 2).
// The request a Cop carries unless a test sets one: 22 F1 90.
Bytes defaultRequest();

struct Cop {
  uint16_t link = 0;
  uint32_t hCop = 0x11;
  uint32_t period = 0;
  int32_t numSend = 1;
  int32_t numReceive = 1;
  uint8_t flags = 0;
  uint8_t type = PDU_COPT_SENDRECV;
  Bytes data = defaultRequest();
  Bytes params;
  Bytes expected;  // raw expected responses
  uint8_t expectedCount = 0;
  Bytes body() const;
};

// An expected response: type, acceptance identifier, pairs, URIDs.
Bytes expectedResponse(uint8_t type, uint32_t acceptance,
                       const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                       const std::vector<uint32_t>& urids = {});
// "Every response" with acceptance identifier 7.
Cop& acceptAll(Cop& cop);

class StepHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens `link` through the dispatcher; gives the link test-owned sets when
  // the ComParam module has none, with the fields the tests rely on set.
  FW_LINK* open(uint16_t link);
  void send(const Bytes& body);
  void send(const Cop& cop) { send(cop.body()); }
  uint16_t cancel(uint16_t link, uint32_t hCop);
  // Runs one engine step; with `ms` the clock moves first.
  void step(uint32_t ms = 0);
  void advanceUs(uint32_t us);
  // Runs steps of 1 ms until `pred` or `limitMs`.
  bool stepUntil(const std::function<bool()>& pred, uint32_t limitMs);

  // Queued into the fake controller task (confirmations and indications
  // come from there).
  void controllerDoes(std::function<void()> action);
  void confirm(uint16_t link, int channel = 0);
  // The next fetch of the channel yields this.
  void respond(uint16_t link, const Bytes& response, int channel = 0, uint32_t urid = 0x100);
  void negative(uint16_t link, const Bytes& response, int channel = 0);
  void result(uint16_t link, int32_t R, uint16_t E = 0, const Bytes& bytes = {},
              uint32_t H = 0, int channel = 0);

  PROT_CHANNEL* channel(uint16_t link, int index = 0);
  FakeBlock& block(uint16_t link, int index = 0);
  FW_LINK* L(uint16_t link) { return &PDU_links[link]; }

  // Everything the client received since the last call.
  std::vector<Out> drain();
  // The same as text lines (log lines left out).
  std::vector<std::string> lines();
  std::vector<std::string> history;  // every line of the test

 public:
  static uint64_t s_nowUs;  // the counter behind the engine clock, in microseconds

 private:
  int peer_ = -1;
  Bytes pending_;
};

// A test-name part made of a row's description.
std::string caseName(const char* text);
// Names table rows by their `name` field.
struct ByName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return caseName(info.param.name);
  }
};
// Names table rows by their position.
struct ByIndex {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return "row" + std::to_string(info.index);
  }
};

// Line forms used by the tests.
std::string ack(uint16_t code, uint32_t hCop, uint32_t value);
std::string res(uint32_t hCop, size_t length);

}  // namespace zv::step
