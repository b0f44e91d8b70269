// A model-based check of the engine's rule for answers: the real engine,
// CAN controller layer and ISO 15765-2 layer over a scripted PassThru
// device (or, on a link of each type, a fake layer that reports the events
// a layer sees: tests/engine_model/event_layer.h), a simulated bus that
// orders the tester's frames and their echoes with an ECU's frames, an ECU that answers at random (early, late, twice,
// in slow consecutive frames, behind response pendings, not at all) and a
// client that acts at random (ComPrimitives under new and reused handles,
// send-only and repeated ones, ComParam commands with P2max at 0 and
// FFFFFFFF, cancels, closes and reopens). Everything runs on the engine's
// injectable clock; the input's bytes make every choice, so an input (or a
// seed that makes one) replays exactly.
//
// The oracle:
//  - no result is another request's answer: a result carries the answer
//    the ECU sent to its own request, never one that began on the bus
//    before its request's confirmation, nor one the ECU sent in time to a
//    request that had ended (cancelled, closed, send-only, ended early);
//    the engine's own tester present's answer is nobody's result;
//  - every ComPrimitive and every cycle ends once with its code, and
//    nothing comes for a handle after its end;
//  - a cancel or a close frees the link: a request behind them goes out
//    within the longest wait for an owed answer;
//  - every hold has a bound: a queued request waits at most that long, a
//    running one with a time limit ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::model {

// The classes of failure the model tells apart, read from what led to it.
enum FindingKind : int {
  kOther = 0,
  kReusedHandle = 1,             // a ComPrimitive under the ended one's handle ended the wait
  kCloseForgets = 2,             // a close and reopen ended it
  kBegunBeforeConfirmation = 4,  // a response begun before the ended request's confirmation ended it
  kNoLimitP2Max = 5,             // "no limit" P2max held nothing, or held without end
  kBeforeItsRequest = 6,         // a result came before its own request was on the bus
  kRunningTookEarlier = 7,       // a running request took a response begun before its confirmation
};

// The classes the engine is known to break today: a run that finds one
// of them is reported, not failed (the regression rows name the seeds).
// A class leaves this list with the change that mends it; a reused handle
// no longer ends the wait and "no limit" holds with a bound, so a finding
// of either class fails.
constexpr FindingKind kOpenKinds[] = {kCloseForgets, kBegunBeforeConfirmation, kBeforeItsRequest,
                                      kRunningTookEarlier};
bool isOpenKind(int kind);

struct Finding {
  bool failed = false;
  std::string property;  // the oracle's rule that broke
  std::string detail;
  int kind = kOther;
  std::string link;  // the link type and layer of the run
  std::vector<std::string> trace;  // the run's last events, oldest first
  std::string text() const;
};

// Runs one input, each with an engine of its own. The input's first byte
// picks the link unless `link` names one (0: the real ISO 15765-2 layer;
// 1 to 4: ISO 15765-2, TP2.0, TP1.6 and KWP2000 on K-line with the fake
// layer).
Finding runModel(const uint8_t* data, size_t size, int link = -1);
// The input a seed gives (the bounded run's inputs).
std::vector<uint8_t> seededInput(uint64_t seed, size_t length = 512);
// Ends the engine and uninstalls the device.
void endModel();

}  // namespace zv::model
