// File and folder operations over Windows-form paths (win_path.h), with the
// Windows error numbers in the thread's last error (system_message.h) and
// the share modes of the original platform among the processes of this
// machine.
//
// Share modes: every open handle records, with open-file-description locks
// on marker bytes far beyond any file's end, which access it has (read,
// write, delete) and which it denies to others (openers check and set them
// one at a time, each waiting at most kLockWaitBound of locked_file.h for
// its turn). Opening, deleting and
// renaming check those marks first and fail with kErrorSharingViolation, so
// a file that one process holds for writing with read sharing only can be
// read by others but neither written nor deleted until it is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace zv::platform {

constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
enum FileAttribute : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kAttrReparsePoint = 0x400,
};

enum FileAccess : uint32_t { kAccessRead = 1, kAccessWrite = 2, kAccessDelete = 4 };
enum FileShare : uint32_t { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4 };
enum class Disposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };

// kInvalidFileAttributes (last error 2 or 3) when the path does not exist.
// A symbolic link reports kAttrReparsePoint (plus kAttrDirectory when it
// names a folder) and is never followed.
uint32_t getFileAttributes(std::string_view path);

// kAttrReadOnly takes the write permission away; any other value (normal)
// gives the owner's write permission back.
bool setFileAttributes(std::string_view path, uint32_t attributes);

// One open file (what a file HANDLE is). Move-only; closing releases the
// share marks.
class WinFile {
 public:
  WinFile() = default;
  ~WinFile();
  WinFile(WinFile&& other) noexcept;
  WinFile& operator=(WinFile&& other) noexcept;
  WinFile(const WinFile&) = delete;
  WinFile& operator=(const WinFile&) = delete;

  // `access` and `share` are FileAccess / FileShare bits. New files get
  // `mode` (before the umask). Never follows a symbolic link in the last
  // element. False with the last error set on failure.
  bool open(std::string_view path, uint32_t access, uint32_t share, Disposition disposition,
            unsigned mode = 0644);
  // The same on a host path, for the stand-ins whose callers name files so.
  bool openHost(const std::filesystem::path& host, uint32_t access, uint32_t share, Disposition disposition,
                unsigned mode = 0644);
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Whole-buffer write; false (last error set) when not all bytes went out.
  bool write(const void* data, size_t size);
  // Reads up to `size` bytes; nullopt on error.
  std::optional<size_t> read(void* data, size_t size);
  bool seekToEnd();
  std::optional<uint64_t> size() const;
  bool flush();
  bool setMode(unsigned mode);
  // LockFileEx over the whole file: waits until no other handle holds it
  // (exclusively, or shared when `exclusive` is false), at most `bound`,
  // after which it fails with kErrorTimeout; closing releases it.
  bool lock(bool exclusive, std::chrono::milliseconds bound);
  // True when another handle denies deletion (so the file may not be
  // replaced under its name).
  bool othersDenyDeletion() const;
  // fstat of the open file.
  bool status(struct stat& st) const;
  // Writes all of `size` bytes at `offset` (the file position stays).
  bool writeAt(uint64_t offset, const void* data, size_t size);
  // SetEndOfFile at `size`.
  bool truncate(uint64_t size);
  // Makes room on the disk for `size` bytes without changing the file's
  // size, so that writing them cannot meet a full disk; true where the file
  // system cannot reserve ahead.
  bool reserve(uint64_t size);

 private:
  int fd_ = -1;
};

// CopyFile: the target gets the source's content and permission bits. With
// `failIfExists` an existing target fails with kErrorFileExists. Copying a
// file onto itself (also under another spelling) fails with
// kErrorSharingViolation, as on the original platform.
bool copyFile(std::string_view source, std::string_view target, bool failIfExists);

// MoveFile: renames a file or folder; an existing target fails with
// kErrorAlreadyExists.
bool moveFile(std::string_view source, std::string_view target);

// MoveFileEx with MOVEFILE_REPLACE_EXISTING: renames a file over an
// existing one in one step, so readers see either the old or the new file.
bool replaceFile(std::string_view source, std::string_view target);

// DeleteFile: kErrorFileNotFound / kErrorPathNotFound when missing,
// kErrorAccessDenied for a folder or a read-only file, kErrorSharingViolation
// while a handle denies deletion. A symbolic link is removed, not followed.
bool deleteFile(std::string_view path);

// The longest folder path CreateDirectory takes is one character less than
// this: a folder must leave room within MAX_PATH for a short file name below
// it, so that what can be made can also be filled, listed and removed.
constexpr size_t kMaxDirectoryPath = 248;

// CreateDirectory: kErrorAlreadyExists when the path exists,
// kErrorPathNotFound when the parent is missing, kErrorFilenameExcedRange
// for a path of kMaxDirectoryPath or more characters.
bool createDirectory(std::string_view path, unsigned mode = 0755);

// RemoveDirectory: kErrorDirNotEmpty while entries remain; a symbolic link
// to a folder is removed itself; a drive root gives kErrorAccessDenied.
bool removeDirectory(std::string_view path);

// Creates a new folder that only the calling user can enter (mode 0700).
// False when the path exists already or cannot be created (also for the
// paths createDirectory refuses).
bool createPrivateDirectory(std::string_view path);

// True when the path is a real folder (no link) owned by the calling user
// that nobody else can enter or change.
bool isPrivateDirectory(std::string_view path);

// Gives the group that stands for all authenticated users ("users" when the
// system has it, else the folder's own group) full access to the path and,
// inherited through the set-group-id bit, to everything created below it.
// Returns 0 or a Windows error number. The three steps below do the same one
// at a time (read the object's access list, merge the group's entry, write
// the list back), for callers that report each step on its own.
uint32_t grantAuthenticatedUsersAccess(std::string_view path);

struct AccessList {
  unsigned mode = 0;           // permission bits of the object
  unsigned group = ~0u;        // owning group
  bool directory = false;
  unsigned grantGroup = ~0u;   // the group given access by the merge (~0u: keep the object's own)
};
// GetNamedSecurityInfo: 0 and `list` filled, or a Windows error number.
uint32_t readAccessList(std::string_view path, AccessList& list);
// SetEntriesInAcl: merges full access for the authenticated users' group,
// inherited by sub-folders and files; 0 or a Windows error number.
uint32_t mergeAuthenticatedUsersEntry(AccessList& list);
// SetNamedSecurityInfo: applies the merged list to the object and to what
// lies below it; 0 or a Windows error number.
uint32_t writeAccessList(std::string_view path, const AccessList& list);

struct FindEntry {
  std::string name;
  uint32_t attributes = 0;
  // Where the entry was found. A host name may hold a '\', which in a
  // Windows path would read as a folder separator; this path names the
  // entry in its own folder whatever its name holds.
  std::filesystem::path host;
};

// DeleteFile and SetFileAttributes on an entry findFiles gave: the file in
// the folder it was found in, with the checks and errors of the path forms.
bool deleteFile(const FindEntry& found);
bool setFileAttributes(const FindEntry& found, uint32_t attributes);

// FindFirstFile/FindNextFile over "folder\pattern": the pattern's '*' and
// '?' match without regard to case, "*.*" matches every name. Folders other
// than a drive root also list "." and "..". nullopt with kErrorFileNotFound
// when nothing matches, kErrorPathNotFound when the folder is missing.
std::optional<std::vector<FindEntry>> findFiles(std::string_view pattern);

// Windows wildcard match of one name.
bool wildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace zv::platform
