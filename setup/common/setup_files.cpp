/*
 * Does the setup's file and folder work on top of platform calls that report failure through a
 * last-error value. The usual path is to build the full name with join(), make the call, save the
 * error number before a log line can change it, then log and return. getTempDir() ties several
 * pieces together: it claims the temporary folder, checks that it is private, clears an old one
 * through deleteDirectory() and makes it anew. Two things last as long as the process: the claim
 * on that folder and the table of security functions behind the access grant.
 */
#include "setup/common/setup_files.h"

#include <algorithm>

#include "platform/file_ops.h"
#include "platform/folder_claim.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/special_folders.h"
#include "platform/system_message.h"
#include "platform/win_error.h"
#include "platform/win_path.h"
#include "setup/common/install_log.h"
#include "setup/common/setup_sleep.h"
#include "setup/common/setup_version.h"

namespace zv::setup {

namespace {

namespace pf = zv::platform;

constexpr uint64_t kMaxReadableFile = 1ull << 30;  // larger files count as "no memory"

// folder + "\" + name by the shell's rule; nullopt (error 206 as last
// error) when the result would be too long.
std::optional<std::string> join(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!pf::PathAppend(path, name)) {
    // Set by hand because callers read the last error after a nullopt, just as they do after a
    // failed platform call.
    pf::setLastError(pf::kErrorFilenameExcedRange);
    return std::nullopt;
  }
  return path;
}

// The invalid value is a failure mark and not a set of bits, so it is ruled out before the
// directory bit is tested. A reparse point gives false even with the directory bit set, which
// keeps deleteDirectory() from descending through a link into a folder elsewhere.
bool isFolder(uint32_t attributes) {
  return attributes != pf::kInvalidFileAttributes && (attributes & pf::kAttrDirectory) != 0 &&
         (attributes & pf::kAttrReparsePoint) == 0;
}

// Deletes one file found by deleteDirectory (`path` its name in the log),
// with its retries, in the folder where it was found whatever its name
// holds; 0 or the error code.
uint32_t deleteFoundFile(const std::string& path, const pf::FindEntry& found) {
  LogPrintf("Found regular file to delete: \"%s\".\n", path.c_str());
  // A read-only file cannot be deleted on Windows, so its attributes are reset first. This call
  // and the deletions below go through the found entry; `path` serves the log alone.
  if (!pf::setFileAttributes(found, pf::kAttrNormal)) {
    uint32_t err = pf::lastError();
    LogPrintf("Setting file attributes for \"%s\" to FILE_ATTRIBUTE_NORMAL failed.\n", path.c_str());
    return err;
  }
  if (pf::deleteFile(found)) return 0;
  // The wait grows by 100 ms a round, from 100 up to 2000 ms, so a file that stays locked costs 21
  // s of waiting before the function gives up.
  for (int retry = 0; retry < 20; ++retry) {
    int wait = 100 * (retry + 1);
    LogPrintf("Deleting file \"%s\" failed (retryCount=%d), waiting %d ms.\n", path.c_str(), retry, wait);
    setupSleep(static_cast<uint32_t>(wait));
    if (pf::deleteFile(found)) return 0;
  }
  // Read straight after the last failed deletion and before the log calls, so the code returned is
  // that of the final try.
  uint32_t err = pf::lastError();
  LogPrintf("Deleting file \"%s\" failed finally, giving up.\n", path.c_str());
  LogSystemError(err, "Deleting file ", false);
  return err;
}

// The run that works from the temporary folder claims it from the start of
// the run to its end: another run's programs never replace the ones this
// run executes from there, and its clean-up never removes them.
pf::FolderClaim& tempFolderClaim() {
  // As a static local the claim is made on first use and outlives the call to getTempDir(); an
  // ordinary local would end with it.
  static pf::FolderClaim claim;
  return claim;
}

}  // namespace

std::optional<std::string> getTempDir(bool fresh) {
  auto windows = pf::getSpecialFolder(pf::SpecialFolder::Windows);
  if (!windows) {
    LogPrintf("Error in getTempDir: The Windows folder is not known.\n");
    return std::nullopt;
  }
  if (!fileExists(*windows)) {
    LogPrintf("Error in getTempDir: File \"%s\" does not exist.\n", windows->c_str());
    return std::nullopt;
  }
  int drive = pf::PathGetDriveNumber(*windows);
  // Drive numbers count from 0 for A: a Windows folder on D: gives 3, 'A' + 3 is 'D', and the path
  // becomes "D:\KelvaneInstTemp".
  std::string path = std::string(1, static_cast<char>('A' + drive)) + ":\\";
  pf::PathAppend(path, "KelvaneInstTemp");
  if (fresh) {
    // Claimed before it is looked at, so two runs that start together never
    // both take it.
    uint32_t err = tempFolderClaim().claim(path);
    if (err == pf::kErrorSharingViolation) {
      LogPrintf("Error in getTempDir: \"%s\" is in use by another setup; it is not touched.\n", path.c_str());
      return std::nullopt;
    }
    if (err != 0) {
      LogSystemError(err, "Claiming the temporary directory", false);
      return std::nullopt;
    }
  }
  if (pf::getFileAttributes(path) != pf::kInvalidFileAttributes) {
    // Extracted programs run from here with our rights: a folder that
    // someone else could have prepared is never used.
    if (!pf::isPrivateDirectory(path)) {
      LogPrintf("Error in getTempDir: \"%s\" exists, but is not a private folder of this user; it is not used.\n",
                path.c_str());
      return std::nullopt;
    }
    // Clean-up leaves here, after the privacy check, so an existing folder is handed out for
    // removal only once it has passed.
    if (!fresh) return path;
    // The old content goes before the folder is made again, so that no file of an earlier run can
    // stand among the newly extracted ones.
    if (deleteDirectory(path, true, false) != 0) {
      LogPrintf("Error in getTempDir: The old temporary directory \"%s\" could not be removed.\n", path.c_str());
      return std::nullopt;
    }
  } else if (!fresh) {
    // Nothing to clean up: the path is given back without making the folder.
    return path;
  }
  // Reached with `fresh` alone, either because no folder stood there or because the old one has
  // just been removed, so the name is free.
  if (!pf::createPrivateDirectory(path)) {
    LogSystemError(0, "Installtemp does not exist and can not be created: \n", false);
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> getDefaultGlobalDir() {
  auto base = pf::getSpecialFolder(pf::SpecialFolder::ProgramFilesX86);
  if (!base) base = pf::getSpecialFolder(pf::SpecialFolder::ProgramFiles);
  if (!base) return std::nullopt;
  std::string path = *base;
  // A failed append also gives nullopt, so the caller does not get a path that lacks its last
  // parts.
  if (!pf::PathAppend(path, "Kelvane\\D-PDU API\\") || !pf::PathAppend(path, kPackageVersion)) return std::nullopt;
  return path;
}

std::optional<std::string> getAppDataDir(const std::string& version) {
  auto base = pf::getSpecialFolder(pf::SpecialFolder::CommonAppData, true);
  if (!base) return std::nullopt;
  std::string path = *base;
  // The base folder may be created above, but the subfolders are just named here; making them is
  // left to the caller.
  if (!pf::PathAppend(path, "\\Kelvane\\D-PDU API\\") || !pf::PathAppend(path, version)) return std::nullopt;
  return path;
}

int extractAndStoreFile(int number, const std::string& name, const std::string& folder) {
  // Looked up before the target is opened: CreateAlways empties an existing file, so a missing
  // resource has to be noticed while that file is still intact.
  auto resource = pf::findResource(pf::kResourceTypeRcData, number);
  if (!resource) {
    LogPrintf("Error in extractAndStoreFile: Resource %d is not part of this program.\n", number);
    return -1;
  }
  auto path = join(folder, name);
  if (!path) {
    LogSystemError(0, "extractAndStoreFile", false);
    return -1;
  }
  LogPrintf("Creating %s\n", path->c_str());
  pf::WinFile file;
  if (!file.open(*path, pf::kAccessRead | pf::kAccessWrite, pf::kShareRead | pf::kShareWrite,
                 pf::Disposition::CreateAlways, 0700)) {
    LogSystemError(0, "extractAndStoreFile", false);
    return -1;
  }
  // A program that was not written whole must never be run.
  if (!file.write(resource->data, resource->size) || !file.flush()) {
    // The number is kept across the close and the deletion, which may set an error of their own,
    // and is put back for the caller. The close comes first because Windows does not delete a file
    // that is held open without delete sharing.
    uint32_t err = LogSystemError(0, "extractAndStoreFile", false);
    file.close();
    pf::deleteFile(*path);
    pf::setLastError(err);
    return -1;
  }
  file.close();
  LogPrintf("File written completely.\n");
  return 0;
}

// True for folders as well as files; getTempDir() relies on this when it tests the Windows folder.
bool fileExists(const std::string& path) { return pf::getFileAttributes(path) != pf::kInvalidFileAttributes; }

bool copyFile(const std::string& sourceFolder, const std::string& sourceName, const std::string& targetFolder,
              const std::string& targetName) {
  auto source = join(sourceFolder, sourceName);
  auto target = join(targetFolder, targetName);
  // Both names must have been built before the copy is tried. Where one was too long, the log
  // lines below fall back to the bare file name.
  if (source && target && pf::copyFile(*source, *target, false)) {
    LogPrintf("Copied \"%s\" to \"%s\" --> OK.\n", source->c_str(), target->c_str());
    return true;
  }
  uint32_t err = pf::lastError();
  LogPrintf("Error copying \"%s\" to \"%s\".\n", source.value_or(sourceName).c_str(),
            target.value_or(targetName).c_str());
  LogSystemError(err, "Error code: ", false);
  return false;
}

bool copyFileToDir(const std::string& sourceFolder, const std::string& name, const std::string& targetFolder) {
  return copyFile(sourceFolder, name, targetFolder, name);
}

// A move is a copy followed by the deletion of the source, so both files exist for a while. If the
// deletion fails, the result is false although the copy is already in place.
bool moveFile(const std::string& sourceFolder, const std::string& sourceName, const std::string& targetFolder,
              const std::string& targetName) {
  auto source = join(sourceFolder, sourceName);
  auto target = join(targetFolder, targetName);
  if (source && target && pf::copyFile(*source, *target, false)) {
    LogPrintf("Copied \"%s\" to \"%s\" --> OK.\n", source->c_str(), target->c_str());
    if (pf::deleteFile(*source)) {
      LogPrintf("Deleted \"%s\" after copying: Move file succeeded.\n", source->c_str());
      return true;
    }
    uint32_t err = pf::lastError();
    LogPrintf("Error deleting \"%s\" after copying: Move file copied to destination, but unable to delete from "
              "source.\n",
              source->c_str());
    LogSystemError(err, "Error code: ", false);
    return false;
  }
  uint32_t err = pf::lastError();
  // These two errors count as success, and the source is not deleted on this path. A true result
  // therefore does not prove that the source is gone.
  if (err == pf::kErrorSharingViolation || err == pf::kErrorFileExists) {
    LogPrintf("File already exists, copy skipped.\n");
    return true;
  }
  LogPrintf("Error moving \"%s\" to \"%s\" (copy failed).\n", source.value_or(sourceName).c_str(),
            target.value_or(targetName).c_str());
  LogSystemError(err, "Error code: ", false);
  return false;
}

bool writeStringFile(const std::string& text, const std::string& path) {
  pf::WinFile file;
  // The steps stop at the first failure, and the file closes itself only on return, after the log
  // call below has picked up the error.
  if (file.open(path, pf::kAccessWrite, pf::kShareNone, pf::Disposition::CreateAlways) &&
      file.write(text.data(), text.size()) && file.flush()) {
    file.close();
    LogPrintf("Write file \"%s\" --> OK.\n", path.c_str());
    return true;
  }
  LogSystemError(0, "writeStringFile", false);
  return false;
}

std::optional<std::string> readMemFile(const std::string& path, size_t* size, bool stripComments) {
  pf::WinFile file;
  if (!file.open(path, pf::kAccessRead, pf::kShareRead, pf::Disposition::OpenExisting)) {
    LogPrintf("Info: readMemFile could not open file \"%s\" for reading.\n", path.c_str());
    return std::nullopt;
  }
  auto fileSize = file.size();
  if (!fileSize) {
    LogSystemError(0, "readMemFile", false);
    return std::nullopt;
  }
  // Preset with the size on disk, so a caller sees that number even if the read fails later. On
  // success it is replaced by the length after comments are removed.
  if (size != nullptr) *size = static_cast<size_t>(*fileSize);
  std::string content;
  // A file of exactly 1,073,741,824 bytes is still read; one byte more takes the same error path
  // as a failed allocation, without trying to allocate.
  bool allocated = *fileSize <= kMaxReadableFile;
  if (allocated) {
    try {
      content.assign(static_cast<size_t>(*fileSize), '\0');
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
  }
  if (!allocated) {
    LogPrintf("Error: Insufficient memory to read file %s. File size is %d bytes.\nPress enter to abort.\n",
              path.c_str(), static_cast<int>(*fileSize));
    LogSystemError(pf::kErrorNotEnoughMemory, "readMemFile", false);
    return std::nullopt;
  }
  auto got = file.read(content.data(), content.size());
  // A short read is a failure too: the buffer was filled with NUL bytes beforehand, and the unread
  // rest would otherwise pass for content.
  if (!got || *got != content.size()) {
    LogPrintf("Error: Could not read file %s.\nPress enter to abort.\n", path.c_str());
    return std::nullopt;
  }
  // Replacing byte for byte keeps the length, and afterwards the text holds no NUL that would end
  // it early as a C string.
  std::replace(content.begin(), content.end(), '\0', '\n');
  file.close();
  if (stripComments) {
    for (;;) {
      // In "a<!--x-->b" the start is 1 and the end 6, so 6 + 3 - 1 = 8 characters go and "ab"
      // remains. A comment that is not closed ends the loop and stays in the text.
      size_t start = content.find("<!--");
      if (start == std::string::npos) break;
      size_t end = content.find("-->", start);
      if (end == std::string::npos) break;
      content.erase(start, end + 3 - start);
    }
  }
  if (size != nullptr) *size = content.size();
  LogPrintf("Read file \"%s\" --> OK.\n", path.c_str());
  return content;
}

bool deleteFile(const std::string& path) {
  LogPrintf("Deleting \"%s\".\n", path.c_str());
  if (pf::deleteFile(path)) return true;
  // Kept for the whole function: the final message reports why the first try failed, while the
  // retries log their own codes.
  uint32_t first = pf::lastError();
  if (first == pf::kErrorFileNotFound) {
    LogPrintf("Info: File was not found, can be ignored.\n");
    return true;
  }
  LogSystemError(first, "Deleting file failed on first try.\n", true);
  setupSleep(200);
  LogPrintf("Info: Retrying again up to %d times to delete file.\n", 10);
  // Numbered from 2 because the try above was the first. Ten more tries with 200 ms after each
  // failure, plus the pause before them, make about 2.2 s.
  for (int attempt = 2; attempt <= 11; ++attempt) {
    if (pf::deleteFile(path)) {
      LogPrintf("Info: Succeeded on try %d.\n", attempt);
      return true;
    }
    LogPrintf("Info: Deleting file failed on try %d. Error code: %d\n", attempt, static_cast<int>(pf::lastError()));
    setupSleep(200);
  }
  LogSystemError(first, "Error: Failed to delete file, giving up.\n", false);
  return false;
}

// An entry called "log" does not count, so a folder holding nothing else is empty. A folder that
// cannot be listed also gives true, so the result does not show that the folder exists.
bool isDirectoryEmpty(const std::string& folder) {
  auto search = join(folder, "*.*");
  if (!search) return true;
  auto entries = pf::findFiles(*search);
  if (!entries) return true;
  for (const pf::FindEntry& e : *entries) {
    if (e.name != "." && e.name != ".." && e.name != "log") return false;
  }
  return true;
}

uint32_t deleteDirectory(const std::string& folder, bool recursive, bool verbose) {
  LogPrintf(recursive ? "Deleting directory \"%s\" recursively\n" : "Deleting directory(\"%s\")\n", folder.c_str());
  auto search = join(folder, "*.*");
  if (verbose) LogPrintf("deleteDirectory: logging all found files.\n");
  auto entries = search ? pf::findFiles(*search) : std::nullopt;
  if (!entries) {
    // Nothing there to delete; any other reason why the folder cannot be
    // listed is a failure, not a success.
    uint32_t err = pf::lastError();
    return (err == pf::kErrorFileNotFound || err == pf::kErrorPathNotFound) ? 0 : err;
  }
  bool subfolderKept = false;
  for (const pf::FindEntry& e : *entries) {
    // Without this, "." and ".." would send the recursion back into this folder and up into its
    // parent.
    if (!e.name.empty() && e.name[0] == '.') continue;
    std::string path = folder + "\\" + e.name;
    if (verbose) LogPrintf("deleteDirectory: Found file object \"%s\".\n", path.c_str());
    // A link to a folder is removed like a file; what it names is not ours.
    if (isFolder(e.attributes)) {
      if (verbose) LogPrintf("File object \"%s\" is a directory.\n", path.c_str());
      // Without `recursive` the files go but subfolders stay. A folder with "a.txt" and "sub"
      // loses "a.txt", keeps "sub" and gives 0.
      if (!recursive) {
        subfolderKept = true;
        continue;
      }
      if (verbose) LogPrintf("Recursing into the above directory.\n");
      uint32_t err = deleteDirectory(path, true, false);
      // The first failure ends the whole run through all levels; what was deleted before it stays
      // deleted.
      if (err != 0) return err;
      continue;
    }
    uint32_t err = deleteFoundFile(path, e);
    if (err != 0) return err;
  }
  // A folder that still holds a subfolder cannot be removed, so the attempt is left out and the
  // call counts as done.
  if (subfolderKept) return 0;
  if (!pf::setFileAttributes(folder, pf::kAttrNormal)) {
    return LogSystemError(0, "Setting file attributes for directory to FILE_ATTRIBUTE_NORMAL failed.\n", true);
  }
  if (pf::removeDirectory(folder)) return 0;
  uint32_t first = pf::lastError();
  LogPrintf("Waiting for directory to become clean...\n");
  // On Windows a deleted file's name can linger until its last handle closes, so a folder just
  // emptied may still count as not empty. This error alone earns one more try after a second.
  if (first == pf::kErrorDirNotEmpty) {
    setupSleep(1000);
    if (pf::removeDirectory(folder)) {
      LogPrintf("Directory now clean.\n");
      return 0;
    }
  }
  LogSystemError(first, "Deleting this directory", true);
  return first;
}

bool createDirectory(const std::string& folder, bool grantAccess) {
  uint32_t attributes = pf::getFileAttributes(folder);
  if (attributes != pf::kInvalidFileAttributes) {
    // An existing folder or link counts as created, and its access is not changed even with
    // `grantAccess`. A plain file of that name gives false.
    return (attributes & (pf::kAttrDirectory | pf::kAttrReparsePoint)) != 0;
  }
  // A folder the platform cannot make is refused before any of its parents
  // is made: nothing is left that no later step could fill or remove.
  if (folder.size() >= pf::kMaxDirectoryPath) {
    pf::setLastError(pf::kErrorFilenameExcedRange);
    LogPrintf("Could not create directory %s\n", folder.c_str());
    return false;
  }
  size_t cut = folder.find_last_of("\\/");
  // Parents come first: "C:\a\b" is cut to "C:\a", then to "C:", until a part exists or has no
  // separator left. The result is ignored because a missing parent makes the creation below fail
  // anyway. `grantAccess` is passed on, so newly made parents get the grant too.
  if (cut != std::string::npos) createDirectory(folder.substr(0, cut), grantAccess);
  bool created = pf::createDirectory(folder);
  if (grantAccess) {
    // The outcome of the grant is just logged; the return value tells solely whether the folder
    // was created.
    LogPrintf(AddAuthenticatedUserAccessToObject(folder) != 0 ? "AddAuthenticatedUserAccessToObject failed.\n"
                                                              : "AddAuthenticatedUserAccessToObject succeeded.\n");
  }
  if (created) return true;
  LogPrintf("Could not create directory %s\n", folder.c_str());
  return false;
}

namespace {

SecurityFunctions g_security = {pf::readAccessList, pf::mergeAuthenticatedUsersEntry, pf::writeAccessList};

}  // namespace

void setSecurityFunctions(const SecurityFunctions* functions) {
  // The table is copied, so the caller's struct need not outlive this call, though the functions
  // it points to must remain callable.
  g_security = functions != nullptr
                   ? *functions
                   : SecurityFunctions{pf::readAccessList, pf::mergeAuthenticatedUsersEntry, pf::writeAccessList};
}

int AddAuthenticatedUserAccessToObject(const std::string& path) {
  LogPrintf("AddAuthenticatedUserAccessToObject \"%s\"\n", path.c_str());
  if (!fileExists(path)) return pf::kErrorInvalidParameter;
  LogPrintf("Deactivate simple access\n");
  const pf::RegistryStore registry = pf::RegistryStore::machine();
  const char* lsa = "System\\CurrentControlSet\\Control\\LSA";
  registry.createKey(pf::RegHive::LocalMachine, lsa);
  registry.queryDword(pf::RegHive::LocalMachine, lsa, "forceguest");
  // The value applies to the whole machine and not to `path`. Its result is not checked, so a
  // failure here does not stop the grant.
  registry.setDword(pf::RegHive::LocalMachine, lsa, "forceguest", 0);
  // Each step is logged and checked where it happens, so the log names the
  // step that failed.
  bool failed = true;
  pf::AccessList list;
  LogPrintf("GetNamedSecurityInfo\n");
  // The three calls share `list`: it is read from the path, gains the new entry in memory and is
  // then written back. Merging into the list that was read is what keeps the existing entries.
  // `failed` is cleared after the third call alone.
  if (uint32_t err = g_security.getNamedSecurityInfo(path, list)) {
    LogPrintf("GetNamedSecurityInfo failed with error %d\n", static_cast<int>(err));
  } else {
    LogPrintf("Setting Entries in ACL\n");
    if (uint32_t err2 = g_security.setEntriesInAcl(list)) {
      LogPrintf("SetEntriesInAcl failed with error %d\n", static_cast<int>(err2));
    } else {
      LogPrintf("SetNamedSecurityInfo\n");
      if (uint32_t err3 = g_security.setNamedSecurityInfo(path, list)) {
        LogPrintf("SetNamedSecurityInfo failed with error %d\n", static_cast<int>(err3));
      } else {
        failed = false;
      }
    }
  }
  LogPrintf("AddAuthenticatedUserAccessToObject: Cleanup.\n");
  return failed ? 1 : 0;
}

}  // namespace zv::setup
