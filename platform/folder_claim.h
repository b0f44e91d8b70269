// A folder that a running program works from and that no other program may
// empty or rewrite meanwhile. On the original platform the programs a setup
// extracts and runs from its folder cannot be overwritten while they run, so
// a second setup meets a sharing violation there; here the program that
// works from the folder claims it for as long as it works there. A program
// the holder starts from the folder (or below it) holds the claim with it,
// as its running image would hold the folder there: the claim ends when the
// holder and every such program have ended, also when they die, and is
// never handed to other programs.
//
// Stand-in: an exclusive lock on <runtime>/folder-claim/<key>, the key a
// digest of the folder's Windows path as Windows compares names (without
// regard to case, '/' as '\', "." and ".." resolved, no trailing separator).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::platform {

// A new descriptor (close-on-exec, the caller closes it) of the claim this
// process holds on a folder that holds the program `winProgram` (a Windows
// path), for the child started from it to keep open; -1 when no claim of
// this process covers the program.
int claimDescriptorForProgram(std::string_view winProgram);

class FolderClaim {
 public:
  FolderClaim() = default;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim() { release(); }

  // Claims the folder `winPath` (which need not exist). 0 when this object
  // holds the claim now (also when it held it already),
  // kErrorSharingViolation while another holder has it, another Windows
  // error number when the claim cannot be made. A claim this object held on
  // another folder is given up first.
  uint32_t claim(std::string_view winPath);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace zv::platform
