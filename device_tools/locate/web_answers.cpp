/*
 * Turns the text answers of the device's web interface into version lists, system information and
 * a progress figure. The version and system parsers split an answer at '&' and pick out the keys
 * they know, skipping the rest; numbers go through one clamping reader and slot numbers are
 * checked before they index anything. The progress estimate carries state from poll to poll: it
 * needs a Reset before each upload and then one Next per poll, in order, because it works from the
 * difference between successive status texts.
 */
#include "device_tools/locate/web_answers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace zv::locate {

namespace {

// atoi of the text's start, clamped instead of overflowing.
long boundedAtoi(const std::string& text, size_t from = 0, size_t to = std::string::npos) {
  size_t i = from;
  const size_t end = std::min(to, text.size());
  while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Clamping at each digit lets a number of any length end at INT_MAX: with a 64-bit long,
    // "99999999999" gives 2147483647.
    value = std::min(value * 10 + (text[i] - '0'), static_cast<long>(INT_MAX));
  }
  return negative ? -value : value;
}

// The text behind `key` (found at `pos`) and the '=' that follows it.
std::string valueBehind(const std::string& part, size_t pos, size_t keyLength) {
  size_t v = pos + keyLength;
  // The '=' is optional and just one is dropped, so a value that itself begins with '=' keeps its
  // own.
  if (v < part.size() && part[v] == '=') ++v;
  return v < part.size() ? part.substr(v) : std::string();
}

// "VersionImage" followed by a slot number: the slot (0 when there is none).
bool imageSlot(const std::string& part, int& slot, std::string& value) {
  static const std::string key = "VersionImage";
  for (size_t pos = part.find(key); pos != std::string::npos; pos = part.find(key, pos + 1)) {
    size_t d = pos + key.size();
    size_t e = d;
    while (e < part.size() && std::isdigit(static_cast<unsigned char>(part[e]))) ++e;
    // The key without digits is no slot, so the search goes on behind it. In "VersionImage2=4.1"
    // the digits span 12 to 13, which gives slot 2 and the value "4.1".
    if (e == d) continue;
    slot = static_cast<int>(boundedAtoi(part, d, e));
    value = valueBehind(part, d, e - d);
    return true;
  }
  return false;
}

}  // namespace

// There is always at least one part: "a&&b" gives "a", "" and "b", and an empty text gives one
// empty part.
std::vector<std::string> SplitString(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The pointer leads into `images` and is invalid once that vector changes. A slot that was skipped
// when the list grew yields an empty text, not null.
const std::string* VersionState::BootedImage() const {
  if (bootedSlot < 1 || static_cast<size_t>(bootedSlot) > images.size()) return nullptr;
  return &images[static_cast<size_t>(bootedSlot) - 1];
}

void ParseVersionAnswer(const std::string& answer, VersionState& state) {
  struct Listed {
    const char* key;
    uint32_t bit;
    std::vector<std::string>* list;
  };
  const Listed listed[] = {{"VersionRescue", kKnownRescue, &state.rescue},
                           {"VersionUBoot", kKnownUBoot, &state.uboot},
                           {"UsrAppsAvailable", kKnownQueried, &state.available}};
  std::string text = answer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (const std::string& part : SplitString(text, '&')) {
    int slot = 0;
    std::string value;
    if (imageSlot(part, slot, value)) {
      // Slots are one character on the wire; anything else is not a slot.
      if (slot < 1 || slot > kMaxImageSlots) continue;
      state.known |= kKnownImages;
      // Slots may arrive in any order; those not yet reported stay empty. Slot 3 arriving first
      // makes three entries, the first two empty.
      if (state.images.size() < static_cast<size_t>(slot)) state.images.resize(static_cast<size_t>(slot));
      state.images[static_cast<size_t>(slot) - 1] = value;
      continue;
    }
    bool done = false;
    for (const Listed& l : listed) {
      size_t pos = part.find(l.key);
      if (pos == std::string::npos) continue;
      state.known |= l.bit;
      // Values are appended, so a second answer adds to the lists of the first; Clear before a new
      // query keeps old entries out.
      l.list->push_back(valueBehind(part, pos, std::strlen(l.key)));
      done = true;
      break;
    }
    if (done) continue;
    if (size_t pos = part.find("SysBooted"); pos != std::string::npos) {
      size_t v = pos + 9;
      if (v < part.size() && part[v] == '=') ++v;
      // Text that is not a number gives 0, which BootedImage treats as no slot.
      state.bootedSlot = static_cast<int>(boundedAtoi(part, v));
    } else if (size_t run = part.find("UsrAppsRunning"); run != std::string::npos) {
      state.running = valueBehind(part, run, 14);
    }
  }
}

size_t ParseSystemInfo(const std::string& answer, char* out) {
  static const char* const kKeys[10] = {"VersionSystem", "VersionUBoot", "VersionDIAG", "VersionWLANap",
                                        "VersionWLANsta", "Systime", "Uptime", "CPUload",
                                        "SDCfree", "MEMfree"};
  // `out` must have room for 1000 bytes. The zeros written here also end each text, as at most 99
  // of a slot's 100 bytes are filled.
  std::memset(out, 0, 1000);
  bool found[10] = {};
  for (const std::string& part : SplitString(answer, '&')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = part.substr(0, eq);
    for (size_t slot = 0; slot < 10; ++slot) {
      // The key must match exactly here, whereas the version parser finds its keys anywhere in a
      // part. "Uptime=5" goes to slot 6, at offset 600.
      if (key != kKeys[slot]) continue;
      size_t n = std::min<size_t>(part.size() - eq - 1, 99);
      std::memcpy(out + 100 * slot, part.data() + eq + 1, n);
      found[slot] = true;
      break;
    }
  }
  return static_cast<size_t>(std::count(std::begin(found), std::end(found), true));
}

bool RunsModule(const std::string& running, const std::string& name, const std::string& version) {
  const std::string entry = name + " " + version;
  // The entry is looked for at the start of the text only. "App 1.2" does not match "App 1.20",
  // because a '0' follows it where a blank or the end must be.
  if (running.compare(0, entry.size(), entry) != 0) return false;
  // A longer version that merely starts with the wanted one is another one.
  return running.size() == entry.size() || running[entry.size()] == ' ';
}

int StatusPercent(const std::string& t) {
  size_t blank = t.rfind(' ');
  if (blank == std::string::npos) return 0;
  size_t percent = t.rfind('%');
  size_t end = t.size();
  if (percent != std::string::npos) {
    // A '%' before the last blank belongs to an earlier word: "100% done" gives 0, "Writing 45%"
    // gives 45.
    if (percent < blank) return 0;
    end = percent;
  }
  long v = boundedAtoi(t, blank + 1, end);
  return static_cast<int>(std::clamp(v, 0L, 100000L));
}

void ProgressEstimate::Reset() {
  phase_ = 0;
  base_ = 0;
  best_ = 0;
}

void ProgressEstimate::Enter(int phase) {
  if (phase <= phase_) return;  // the phases are named by their caps, in order
  base_ = phase_;  // the phases are named by their caps
  phase_ = phase;
  changes_ = 0;
  growth_ = 0;
}

int ProgressEstimate::Next(int u, const std::string& status, bool* news) {
  if (u < 0) u = 0;
  std::string t = status;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  int v = StatusPercent(t);
  // A device percentage seen before any of the body was sent does not belong to this upload.
  if (u == 0) v = 0;
  const bool check = t.find("::check::") != std::string::npos;
  // A text that no longer contains the one before counts as a change; one that does adds the
  // characters it gained. Enter zeroes both counts, so each phase measures its own activity.
  if (t.find(previous_) == std::string::npos) {
    ++changes_;
  } else {
    growth_ += static_cast<long>(t.size()) - static_cast<long>(previous_.size());
  }
  previous_ = t;

  if (u < 100 && v == 0) {
    Enter(15);
  } else {
    // A first poll that comes after the whole body was sent (a small image,
    // a fast link) would otherwise keep the estimate at 0 to the end.
    if (phase_ == 0 && u == 100) Enter(15);
    if (phase_ == 15) {
      if (u == 100 && v == 0) Enter(35);
    } else if (phase_ == 35) {
      if (v > 0) Enter(95);
      // One poll can pass through two phases: a first device percentage of 100 enters 95 and at
      // once 99, which makes the base 95.
      if (v == 100) Enter(99);
    } else if (phase_ == 95) {
      if (v == 100) Enter(99);
    }
  }
  if (phase_ == 99 && check) Enter(100);

  long inc = 0;
  // Each phase adds its share to the base, the cap of the phase before. In phase 15, u = 50 gives
  // 8; in phase 35, one change and 7 characters give 9 * 20 / 18 = 10, so 25; in phase 95, v = 50
  // gives 35 + 30 = 65.
  switch (phase_) {
    case 15: inc = (u * 15L + 50) / 100; break;
    case 35: inc = (growth_ + 2L * changes_) * 20 / 18; break;
    case 95: inc = (v * 60L + 50) / 100; break;
    case 99: inc = (growth_ + 2L * changes_) * 4 / 11; break;
    case 100: inc = 100; break;
    default: inc = 0; break;
  }
  long estimate = phase_ == 100 ? 100 : std::min<long>({base_ + inc, phase_, 100});
  if (phase_ == 0) estimate = 0;
  // A device percentage that falls back, or the client's at the end of the
  // transfer, lowers nothing already shown.
  estimate = std::max<long>(estimate, best_);
  best_ = static_cast<int>(estimate);
  const long sum = changes_ + growth_ + estimate;
  if (news != nullptr) *news = sum != previousSum_;
  previousSum_ = sum;
  return static_cast<int>(estimate);
}

}  // namespace zv::locate
