// The version of this D-PDU API package, compiled in.
#pragma once

namespace zv::setup {

constexpr const char* kPackageVersion = "1.20.041";
constexpr int kVersionMajor = 1;
constexpr int kVersionMiddle = 20;
constexpr int kVersionMinor = 41;

// The maker's support line, written into each uninstall entry.
constexpr const char* kSupportTelephone = "+49 711 400 4100";

}  // namespace zv::setup
