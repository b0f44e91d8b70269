/*
 * Deletes a registry subtree under HKEY_LOCAL_MACHINE by recursion: a plain delete is tried first,
 * and when it fails the subkeys are listed, removed one after another and the key itself deleted
 * last. The callbacks are handed down unchanged, so they may be called for a nested key.
 */
#include "setup/common/setup_registry.h"

#include "platform/registry.h"
#include "platform/win_error.h"

namespace zv::setup {

namespace pf = zv::platform;

bool deleteKeyTree(const std::string& key, KeyOpenFailure onMissing, KeyOpenFailure onOpenFailure) {
  const pf::RegistryStore reg = pf::RegistryStore::machine();
  if (reg.deleteKey(pf::RegHive::LocalMachine, key) == 0) return true;
  auto children = reg.subKeys(pf::RegHive::LocalMachine, key);
  if (!children) {
    // The code RegOpenKeyEx gives; a key that opens but cannot be listed
    // counts as refused.
    long err = reg.openKey(pf::RegHive::LocalMachine, key);
    if (err == 0) err = pf::kErrorAccessDenied;
    if (err == static_cast<long>(pf::kErrorFileNotFound)) {
      if (onMissing != nullptr) onMissing(key, err);
      return true;
    }
    if (onOpenFailure != nullptr) onOpenFailure(key, err);
    return false;
  }
  std::string prefix = key;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  for (const std::string& child : *children) {
    // A child that stays would block the parent's deletion, so its later siblings are left
    // untouched.
    if (!deleteKeyTree(prefix + child, onMissing, onOpenFailure)) break;
  }
  return reg.deleteKey(pf::RegHive::LocalMachine, key) == 0;
}

}  // namespace zv::setup
