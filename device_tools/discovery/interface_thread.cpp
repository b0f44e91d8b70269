/*
 * Runs discovery on one interface until the node's running flag is cleared. Two receivers, one per
 * multicast group, work on their own threads and reach the loop through events, while device
 * answers go straight into the table. The request timer paces sending, and the master timer
 * measures the silence after another PC's request. Shutdown ends both receivers before the event
 * sources are deregistered.
 */
#include "device_tools/discovery/interface_thread.h"

#include <cstdio>

#include "device_tools/common/debug_trace.h"
#include "device_tools/common/settings.h"
#include "device_tools/common/timer.h"
#include "device_tools/discovery/event_log.h"
#include "device_tools/discovery/multicast.h"
#include "platform/ip_address_table.h"

namespace zv::device {

namespace {

std::string dotted(uint32_t address) {
  char text[20];
  platform::formatIpv4(address, text, sizeof(text));
  return text;
}

void reportAndTrace(const CEventLog& log, const std::string& text, const char* tracePrefix = "") {
  log.Report(text, platform::kEventInformation);
  DebugTrace().Print("%s%s", tracePrefix, text.c_str());
}

// A receiver whose socket failed is opened again, at most once a second, so
// one bad moment of the socket does not deafen the interface for good.
void KeepReceiving(MulticastReceiver* r, bool* open, const char* group, uint32_t address,
                   unsigned* passesToRetry) {
  // A receiver that did not open at startup is left alone, since its open flag stays false. The
  // flag is not cleared when a later reopening fails, so the retries go on.
  if (!*open || (r->thread.started() && !MulticastReceiverEnded(r))) return;
  // The main loop sleeps 1 ms per pass, so a count of 1000 lasts about one second.
  if (*passesToRetry > 0) {
    --*passesToRetry;
    return;
  }
  CloseMulticastReceiver(r);
  if (OpenMulticastReceiver(address, r, group)) {
    DebugTrace().Print("Multicast receiver for %s restarted", group);
  } else {
    *passesToRetry = 1000;
  }
}

}  // namespace

std::string InterfaceText(uint32_t address, uint32_t mask) {
  return dotted(address) + "/" + std::to_string(MaskPrefixLength(mask));
}

void NetworkInterfaceThread(InterfaceNode* node, InterfaceThreadHooks hooks) {
  auto send = hooks.send ? hooks.send : [](const DiscoveryRequest& r, uint32_t a) {
    return SendMulticastRequest(r, a, kRequestGroup);
  };
  DiscoveryRequest request = BuildDiscoveryRequest(InterfaceText(node->address, node->mask));
  const std::string ip = dotted(node->address);

  CEventLog castRequest;
  CEventLog castReceive;
  bool sources = castRequest.Register("CAST REQUEST");
  // The call stands before the && so that the second source is registered even when the first one
  // failed.
  sources = castReceive.Register("CAST RECEIVE") && sources;
  Registry settings;
  settings.RetrieveValues();

  MulticastReceiver requests;  // other PCs' requests
  MulticastReceiver answers;   // device answers
  answers.table = node->table;
  // Replaced before the receiver opens, because the receive thread sets whichever event it finds
  // in the receiver.
  if (hooks.otherPcRequest) requests.signal = hooks.otherPcRequest;
  bool requestsOpen = false;
  bool answersOpen = false;
  if (sources) {
    // This request goes out in addition to the one the loop sends in its first pass.
    if (settings.dwTimeMulticastRequestAllowed == 0) {
      SetDiscoveryRequestTime(request, platform::localEpochSeconds());
      send(request, node->address);
      std::string text = "Multicast request sent from network interface: " + ip;
      castRequest.Report(text, platform::kEventInformation);
      DebugTrace().Print("CAST REQUEST\n%s", text.c_str());
    }
    if (hooks.openReceivers) {
      requestsOpen = OpenMulticastReceiver(node->address, &requests, kRequestGroup);
      answersOpen = OpenMulticastReceiver(node->address, &answers, kAnswerGroup);
    }
  }

  CTimer requestTimer(settings.dwTimeRequest, platform::kInfinite, *hooks.clock);
  CTimer masterTimer(settings.dwTimeMaster, platform::kInfinite, *hooks.clock);
  requestTimer.Start();
  masterTimer.Start();
  bool sending = false;
  bool allowed = false;
  bool firstPass = true;
  unsigned requestsRetry = 0;
  unsigned answersRetry = 0;

  while (node->running != 0) {
    KeepReceiving(&requests, &requestsOpen, kRequestGroup, node->address, &requestsRetry);
    KeepReceiving(&answers, &answersOpen, kAnswerGroup, node->address, &answersRetry);
    // Only clears the event: the receive thread has already updated the table, so nothing is left
    // to do here.
    answers.signal->wait(0);
    if (requests.signal->wait(0)) {
      // Both timers start over, so each further request prolongs the silence. With a master time
      // of 5000 ms, requests at 2000 and 4000 hold sending back until about 9000.
      requestTimer.Restart();
      masterTimer.Restart();
      if (sending) {
        sending = false;
        reportAndTrace(castReceive,
                       "Multicast request received on network interface: " + ip + ", stop sending");
      }
      allowed = false;
    }
    bool pass = true;
    if (firstPass) {
      firstPass = false;
      allowed = true;
      // Sets the timer's event by hand, so the first request goes out now and not a full period
      // later.
      if (auto ev = requestTimer.GetEvent()) ev->set();
    } else if (!allowed) {
      if (masterTimer.Wait(0)) allowed = true;
      // Even when the master timer has just fired, sending waits for the next pass, which then
      // asks the request timer.
      pass = false;
    }
    if (pass && requestTimer.Wait(0)) {
      masterTimer.Restart();
      SetDiscoveryRequestTime(request, platform::localEpochSeconds());
      send(request, node->address);
      // Reported only on the change from silent to sending, so that periodic requests do not fill
      // the event log.
      if (!sending) {
        sending = true;
        reportAndTrace(castRequest, "Start sending multicast requests on network interface " + ip);
      }
    }
    platform::sleepMillis(1);
  }

  requestTimer.Stop();
  masterTimer.Stop();
  // The receive threads run until they see their stop events, so these are set before each wait.
  requests.stop->set();
  if (requestsOpen) requests.thread.wait(platform::kInfinite);
  answers.stop->set();
  if (answersOpen) answers.thread.wait(platform::kInfinite);
  CloseMulticastReceiver(&requests);
  CloseMulticastReceiver(&answers);
  castRequest.Deregister();
  castReceive.Deregister();
}

}  // namespace zv::device
