// Registry helpers that instlaunch and rootedit share: the recursive key
// deletion (the store refuses to delete a key that still has subkeys) and
// the guard number that instlaunch passes to rootedit.
#pragma once

#include <string>

namespace zv::setup {

// The fixed six-digit number rootedit expects as its second argument; it
// keeps rootedit from being run by mistake, it is no access control.
constexpr const char* kRootEditGuard = "730514";

// Called when a key of the tree cannot be looked at: the key path and the
// Windows error number. Each program logs this its own way.
using KeyOpenFailure = void (*)(const std::string& key, long error);

// Deletes HKEY_LOCAL_MACHINE `key` with all subkeys, deepest first. True
// when the key is gone afterwards, also when it never existed (then
// `onMissing` is called with error 2 first).
bool deleteKeyTree(const std::string& key, KeyOpenFailure onMissing, KeyOpenFailure onOpenFailure);

}  // namespace zv::setup
