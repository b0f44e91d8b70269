// The surroundings of the TP1.6 layers for their fuzz targets: a channel
// on a fake link, a fake controller layer that records nothing but accepts
// every frame, fake engine operations and a settable clock. The input
// drives the layer as the engine and the bus would, one command at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol_server/engine/fw_link.h"

struct Tp16FuzzLayer {
  int32_t (*create)(PROT_CHANNEL* ch);
  void (*destroy)(PROT_CHANNEL* ch);
  void (*connect)(PROT_CHANNEL* ch);
  void (*disconnect)(PROT_CHANNEL* ch);
  void (*reset)(PROT_CHANNEL* ch);
  void (*task)(PROT_CHANNEL* ch);
  void (*fetch)(PROT_CHANNEL* ch);
  void (*request)(PROT_CHANNEL* ch, const uint8_t* data, uint32_t length);
  void (*setInProcess)(PROT_CHANNEL* ch);
  void (*waitNext)(PROT_CHANNEL* ch);  // may be empty
  void (*indication)(PROT_CHANNEL* ch, const uint8_t* data, uint8_t length, uint32_t time);
  void (*confirmation)(PROT_CHANNEL* ch, uint8_t length, uint32_t time);
  void (*setup)(PROT_CHANNEL* ch, uint8_t variant);  // ComParams and URID from one byte
};

// Runs one input against `layer`.
int TP16FUZZ_iRun(const Tp16FuzzLayer& layer, const uint8_t* data, size_t size);

// What the fake engine saw and answers, for the layers' unit tests that
// drive a layer on these surroundings themselves.
struct Tp16FakeEngine {
  std::vector<int> events;                  // PDU_vLayerEvent reports, in order
  std::vector<std::vector<uint8_t>> whole;  // messages handed to response matching (not probes)
  std::vector<uint8_t> lastSent;            // the layer's last frame
  int framesSent = 0;
  int dataCon = 0;                          // PDU_HandleTPDataCon calls
  bool responseExpected = true;             // what PDU_bResponseExpected answers
};
Tp16FakeEngine& TP16FUZZ_engine();
// The engine clock at 0 on the fake counter, every lock free, the record
// cleared; then the clock moved on.
void TP16FUZZ_vStartClock();
void TP16FUZZ_vAdvanceMs(uint32_t ms);
