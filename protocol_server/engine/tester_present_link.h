// The side of a logical link that the tester-present groups see. A group
// holds its member links through this interface; the two operations are, in
// this order, the production or merge of the link's tester-present
// parameters and the report of a code to the client for this link.
#pragma once

#include <cstdint>
#include <vector>

class TesterPresentGroup;  // tester_present_group.h

class TesterPresentGroupLink {
 public:
  // The parameters of one group send, made by the members for that send and
  // destroyed right after it.
  class TesterPresentParams {
   public:
    virtual ~TesterPresentParams() = default;
    // True when the request was queued.
    virtual bool Send() = 0;

    uint32_t period = 0;            // microseconds: the shortest member period
    std::vector<uint8_t> message;   // the request bytes
    uint32_t priority = 0;          // the chosen member's N_As
    TesterPresentGroupLink* chosenLink = nullptr;  // not owned

   protected:
    TesterPresentParams() = default;
  };

  virtual ~TesterPresentGroupLink() = default;
  // With `params` none: this link's parameters (none when it cannot take
  // part). Otherwise merges this link into `params` and returns them.
  virtual TesterPresentParams* GetTesterPresentParams(TesterPresentParams* params) = 0;
  // Acknowledgement `code` for this link, hCop FFFFFFFE, value 0.
  virtual void ReportTesterPresent(uint16_t code) = 0;

 protected:
  TesterPresentGroupLink() = default;
  TesterPresentGroupLink(const TesterPresentGroupLink&) = default;
  TesterPresentGroupLink& operator=(const TesterPresentGroupLink&) = default;
};
