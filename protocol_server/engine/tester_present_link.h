// The side of a logical link that the tester-present groups see. A group
// holds its member links through this interface; the two operations are, in
// this order, the production or merge of the link's tester-present
// parameters and the report of a code to the client for this link.
#pragma once

#include <cstdint>
#include <memory>

struct TesterPresentGroup;  // the group itself comes with the tester-present module
struct TesterPresentParams;

class TesterPresentGroupLink {
 public:
  virtual ~TesterPresentGroupLink() = default;
  // Produces the link's tester-present parameters, or merges them into
  // `params` when it already holds a member's; true when usable.
  virtual bool MergeTesterPresentParams(TesterPresentParams* params) = 0;
  // Reports `code` to the client for this link.
  virtual void ReportTesterPresentCode(uint16_t code, uint32_t value) = 0;

 protected:
  TesterPresentGroupLink() = default;
  TesterPresentGroupLink(const TesterPresentGroupLink&) = default;
  TesterPresentGroupLink& operator=(const TesterPresentGroupLink&) = default;
};
