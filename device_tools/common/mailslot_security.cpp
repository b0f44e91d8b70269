/*
 * Sets the slot's file mode to owner read and write and copies it into the creation attributes.
 */
#include "device_tools/common/mailslot_security.h"

namespace zv::device {

bool BuildMailslotSecurity(MailslotSecurity* security, SecurityAttributes* attributes) {
  if (security == nullptr || attributes == nullptr) return false;
  security->mode = 0600;
  security->built = true;
  attributes->nLength = 12;
  attributes->mode = security->mode;
  attributes->bInheritHandle = false;
  return true;
}

// Only resets the fields, so null and repeated calls are harmless.
int FreeMailslotSecurity(MailslotSecurity* security) {
  if (security != nullptr) {
    security->built = false;
    security->mode = 0;
  }
  return 1;
}

}  // namespace zv::device
