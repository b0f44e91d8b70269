// Parsers of the device's web answers: the version query, the system
// information and the status texts behind the progress estimate. Every
// answer is outside input: bounded, nothing indexed on its say-so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::locate {

// The parts of `text` between the separators (empty parts kept).
std::vector<std::string> SplitString(const std::string& text, char separator);

// The boot slots the device may report ("VersionImage1" .. "VersionImage9").
inline constexpr int kMaxImageSlots = 9;

// Known flags of the version query. The device's list of available
// applications shares the bit of a completed query: an answer that reports it
// counts as a query that has completed.
inline constexpr uint32_t kKnownImages = 0x1;
inline constexpr uint32_t kKnownRescue = 0x2;
inline constexpr uint32_t kKnownUBoot = 0x4;
inline constexpr uint32_t kKnownQueried = 0x8;

// What the version query learnt.
struct VersionState {
  std::vector<std::string> images;  // entry n-1: the image in boot slot n
  int bootedSlot = -1;              // -1 until the device reports one
  std::string running;              // the running applications
  std::vector<std::string> rescue, uboot, available;
  uint32_t known = 0;               // kKnown* bits
  void Clear() { *this = VersionState(); }
  // The image version in the booted slot, or null.
  const std::string* BootedImage() const;
};

// Adds one query answer ("key=value&key=value...") to `state`; the caller
// sets kKnownQueried once the query is over.
void ParseVersionAnswer(const std::string& answer, VersionState& state);

// Fills the ten 100-byte slots of the system information (zeroed first);
// the number of slots whose key the answer holds.
size_t ParseSystemInfo(const std::string& answer, char* out);

// Whether the running-applications text holds `name` + ' ' + `version` as one
// whole entry (followed by a blank or the end).
bool RunsModule(const std::string& running, const std::string& name, const std::string& version);

// The number behind the last blank of a status text, up to its last '%'.
int StatusPercent(const std::string& text);

// The estimate of an image upload's progress from the upload percentage and
// the device's status texts. Within one upload it never goes back: the
// phases only move on (a poll that comes as the upload ends sees the
// client's percentage fall back, which would restart the upload phase), and
// no estimate is below the one before it.
class ProgressEstimate {
 public:
  // One poll: `upload` is the POST's percentage, `status` the status text.
  // Returns the estimate (0..100); `news` tells whether anything changed.
  int Next(int upload, const std::string& status, bool* news);
  // A new upload starts from nothing.
  void Reset();
  int Phase() const { return phase_; }
  int Base() const { return base_; }

 private:
  void Enter(int phase);
  int phase_ = 0;
  int base_ = 0;
  int best_ = 0;  // the highest estimate of this upload
  int changes_ = 0;
  long growth_ = 0;
  std::string previous_;
  long previousSum_ = 0;
};

}  // namespace zv::locate
