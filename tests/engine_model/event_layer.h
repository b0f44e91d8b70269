// The engine model's fake protocol layer and controller for every link
// type: it reports to the engine what a layer sees on its bus or line, and
// nothing else (the request confirmed, the confirmation of a request whose
// ComPrimitive has ended, an answer begun, an answer whole, a response
// pending), and keeps no state of the engine's. The model's bus decides
// when each event comes; it is delivered from inside the engine step, from
// the controller task, as a real controller layer delivers frames.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct PROT_CHANNEL;

namespace zv::model {

struct EventLayerHooks {
  // A request handed to the layer (the ComPrimitive's or the engine's
  // own), numbered so that its confirmation names it.
  std::function<void(PROT_CHANNEL* ch, const std::vector<uint8_t>& data, uint64_t handOver)> handOver;
  // The controller task: the bus delivers what is due.
  std::function<void()> controllerTask;
};

// Installs the fake layer for every link type and the fake controller
// (uninstalling what the real layers put into the engine's hooks).
void EL_vInstall(const EventLayerHooks& hooks);

// Events, delivered from within the controller task.
// A request handed over is on the bus (the layer knows its own frames).
void EL_vConfirmed(PROT_CHANNEL* ch, uint64_t handOver, uint32_t timeStamp);
// An answer has begun (its first frame), or the one begun was given up.
void EL_vAnswerBegun(PROT_CHANNEL* ch, uint32_t timeStamp);
void EL_vAnswerGivenUp(PROT_CHANNEL* ch);
// An answer is whole: to the engine's response matching at once; what
// the running ComPrimitive took the engine fetches in its step.
// For a failure's report: an answer is under way.
bool EL_bUnderWay(PROT_CHANNEL* ch);
void EL_vAnswerWhole(PROT_CHANNEL* ch, const std::vector<uint8_t>& data, uint32_t timeStamp);

}  // namespace zv::model
