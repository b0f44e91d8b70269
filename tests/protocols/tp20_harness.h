// The TP2.0 layer on a fake controller layer and fake engine operations, on
// a set engine clock: what the layer sent, what the engine was told, and
// helpers to play the ECU's side frame by frame. Shared by the unit tests
// and the fuzz target over the receive path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/protocols/tp20.h"

namespace tp20test {

using Bytes = std::vector<uint8_t>;

struct Sent {
  uint32_t id;
  Bytes data;
};

struct Engine {
  std::vector<Sent> sent;            // frames queued, in order
  std::vector<uint32_t> rxIds;       // receive identifiers registered
  std::vector<std::string> log;
  std::vector<Bytes> responses;      // messages handed to response matching
  uint8_t matchResult = 1;           // what matching answers
  // Messages the engine takes as the answer owed to an ended request (or
  // that no expected response of the request accepts): matching answers 0
  // for them and they are no response.
  std::vector<Bytes> owed;
  int owedTaken = 0;
  uint8_t negativeHandled = 0;       // what PDU_HandleNegResp answers
  uint8_t nrcHandling = 0;           // what PDU_ubCheckNrcHandling answers
  int dataConfirmed = 0;
  int finalized = 0;
  int starts = 0;
  std::vector<int> events;           // PDU_vLayerEvent reports, in order
  int stopRetry = 0;
  uint32_t locked[3][64] = {};       // lock bitmap of the fake controllers
  uint32_t baud = 500000;
  bool keepLog = true;
};

extern Engine g;

class Harness {
public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  PROT_CHANNEL* ch() { return &channel_; }
  TP20_CONTROL* b() { return TP20_pBlock(&channel_); }
  comparam_T72& params() { return params_; }
  void apply() { TP20_vSetComParams(&channel_, &params_); }

  // Engine clock in microseconds.
  void advance(uint32_t us);
  uint32_t now() const;
  // One engine step: the layer's task and its result fetch.
  int32_t step(int32_t* resultLength = nullptr);
  // The echo of the last queued frame (when it was not confirmed yet).
  bool confirm();
  void receive(const Bytes& frame);
  // StartComm against a well-behaved ECU: set-up answer, parameter response.
  bool connect(uint8_t ecuBlockSize = 15, uint8_t ecuT1 = 0x8A, uint8_t ecuT3 = 0x00);
  // Steps (each 100 us later) until the layer queued a new frame; false
  // when none came within `limitUs`.
  bool runUntilSent(uint32_t limitUs = 2000000);

private:
  PROT_CHANNEL channel_{};
  FW_LINK* link_ = nullptr;
  comparam_T72 params_{};
  size_t confirmed_ = 0;
};

std::string hex(const Bytes& b);
Bytes unhex(const std::string& text);

}  // namespace tp20test
