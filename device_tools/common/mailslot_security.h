// The security of the system's mailslots. The access list of the original
// platform becomes the file mode of the slot: owner only (root may write to
// any slot anyway). Handles are never inherited by child processes.
#pragma once

#include <cstdint>

namespace zv::device {

struct MailslotSecurity {
  bool built = false;
  unsigned mode = 0;
};

struct SecurityAttributes {
  uint32_t nLength = 0;
  unsigned mode = 0;         // file mode the slot is created with
  bool bInheritHandle = false;
};

// Fills `attributes` for the slot; true on success.
bool BuildMailslotSecurity(MailslotSecurity* security, SecurityAttributes* attributes);
// Releases what was built. Returns 1.
int FreeMailslotSecurity(MailslotSecurity* security);

}  // namespace zv::device
