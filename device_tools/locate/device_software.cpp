/*
 * Talks to one device through form requests and turns the outcome into a kDs code. requestModule
 * loads the wanted entry and, unless cached, the device's versions; updateImage and updateModule
 * compare the two and then do nothing, switch the boot slot or post a file, so requestModule has
 * to come first. Each request marks itself in `operation_` while it runs, which tells GetProgress,
 * polling from another thread, what to report. The versions stay cached in `versions_` until a
 * reboot or a new query clears them.
 */
#include "device_tools/locate/device_software.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device_tools/locate/locator_log.h"

namespace zv::locate {

namespace {

constexpr long kCurlReadError = 26;
constexpr long kCurlFileCouldntRead = 37;
constexpr long kCurlTimedOut = 28;

// An entry without "Update Timeout Default" would leave the short requests
// (versions, slot switch, reboot, system information) without any limit; a
// device that never answers would hold the update, or the API lock of an
// Ioctl, for good.
constexpr int32_t kFallbackRequestTimeoutMs = 10000;

constexpr const char* kQueryVersions =
    "formular.fcgi?FORM_ID=SMGNT&REQ_TYPE=R&REQ_KEYS="
    "VersionImage1,VersionImage2,VersionRescue,VersionUBoot,SysBooted"
    ",VersionRescue"
    ",VersionUBoot"
    ",UsrAppsAvailable,UsrAppsRunning";
constexpr const char* kSelectBoot =
    "formular.fcgi?FORM_ID=SMGNT&REQ_TYPE=R&REQ_KEYS=SysBootNext&FORM_TRIGGER=submit&SysBootNext=";
constexpr const char* kReboot =
    "formular.fcgi?FORM_ID=ASYS&REQ_TYPE=R&REQ_KEYS=dummy&FORM_TRIGGER=submit&SysRebootLock=1";
constexpr const char* kSystemInfo =
    "formular.fcgi?FORM_ID=GSINF&REQ_TYPE=R&REQ_KEYS=VersionSystem,VersionUBoot,VersionDIAG,"
    "VersionWLANap,VersionWLANsta,Systime,Uptime,CPUload,SDCfree,MEMfree";

// Resets the operation when a request ends, however it ends.
class OperationScope {
 public:
  // Scopes must not nest: the destructor stores DSOFT_OP_NONE, not the value it found, so an inner
  // scope would end the outer one early.
  OperationScope(std::atomic<int>& op, int value) : op_(op) { op_ = value; }
  ~OperationScope() { op_ = DSOFT_OP_NONE; }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  std::atomic<int>& op_;
};

}  // namespace

const char* DeviceSoftwareCodeText(int32_t code) {
  switch (code) {
    case kDsRebootNecessary: return "reboot necessary";
    case kDsOk: return "Ok";
    case kDsInvalidIdentifier: return "invalid identifier";
    case kDsSoftwareError: return "software error";
    case kDsFileNotFound: return "file not found";
    case kDsSoftwareNotAvailable: return "software not available";
    case kDsWriteFailed: return "write failed";
    case kDsUpdateFailed: return "update failed";
    case kDsInvalidVersion: return "invalid version";
    case kDsAmbiguous: return "ambiguous";
    case kDsTimeout: return "timeout";
    case kDsRequestError: return "request error";
    case kDsDeviceNotAvailable: return "device not available";
    case kDsCommonError: return "common error";
    default: return "";
  }
}

// statusHttp_ keeps the short limit set here, while http_ gets a new one before each request. The
// requestModule call sends nothing: it returns at its null check.
CDeviceSoftware::CDeviceSoftware(const std::string& address) {
  http_.SetHost(address);
  http_.SetPath("/cgi-bin");
  statusHttp_.SetHost(address);
  statusHttp_.SetPath("/cgi-bin");
  statusHttp_.SetTotalTimeout(kStatusPollTimeoutMs);
  requestModule(nullptr, nullptr);
}

int32_t CDeviceSoftware::Result(int32_t code) {
  result_ = code;
  return code;
}

std::string CDeviceSoftware::ResultText() const {
  return std::string(DeviceSoftwareCodeText(result_)) + " (" + std::to_string(result_) + ")";
}

int32_t CDeviceSoftware::TransferFailure(long rc) { return rc == kCurlTimedOut ? kDsTimeout : kDsCommonError; }

void CDeviceSoftware::ClearVersions() { versions_.Clear(); }

namespace {
// Capped before the cast, as 3000000000 ms would turn negative in an int32_t; it becomes
// 2147483647. A 0 becomes 10000.
int32_t defaultTimeout(const ModuleINFO& module) {
  uint32_t ms = module.UpdateTimeoutDefault();
  return ms == 0 ? kFallbackRequestTimeoutMs : static_cast<int32_t>(std::min<uint32_t>(ms, INT32_MAX));
}
}  // namespace

int32_t CDeviceSoftware::requestModule(const char* module, const char* version) {
  if (module == nullptr || *module == 0 || version == nullptr || *version == 0) return Result(kDsAmbiguous);
  module_.setMOD(module, version);
  if (module_.getNAME(moduleName_) != 0 || module_.getVERSION(ModuleINFO::MODULE, moduleVersion_) != 0) {
    return Result(kDsRequestError);
  }
  // Both bits are needed to skip the query: an answer that gave no images is asked for again at
  // the next call.
  if ((versions_.known & kKnownImages) != 0 && (versions_.known & kKnownQueried) != 0) return Result(kDsOk);
  ClearVersions();
  return QueryVersions();
}

// Does not clear `versions_` itself; callers do so first, so that after a failed request no old
// versions pass for current ones.
int32_t CDeviceSoftware::QueryVersions() {
  OperationScope op(operation_, DSOFT_OP_QUERY_VERSIONS);
  module_.ClearResult();
  http_.SetTotalTimeout(defaultTimeout(module_));
  std::vector<char> answer(kGetPathBuffer, 0);
  long rc = http_.GetPath(kQueryVersions, answer.data());
  if (rc != 0) return Result(TransferFailure(rc));
  ParseVersionAnswer(answer.data(), versions_);
  versions_.known |= kKnownQueried;
  return Result(kDsOk);
}

// Takes the cheapest way to the wanted image. With slots "1.0" and "2.0" and "1.0" booted, wanting
// "1.0" returns 0, "2.0" switches to slot 2 and "3.0" uploads the entry's file; the last two
// return 1. `force` skips the query and both comparisons, so it uploads even an image that is
// already installed.
int32_t CDeviceSoftware::updateImage(uint32_t* rebootTimeout, bool force) {
  if (!force && (versions_.known & kKnownImages) == 0) {
    ClearVersions();
    int32_t rc = QueryVersions();
    if (rc != kDsOk) return rc;
  }
  const std::string& wanted = module_.ImageVersion();
  if (wanted.empty()) return Result(kDsInvalidVersion);
  int32_t rc;
  bool switched = false;
  if (!force) {
    const std::string* booted = versions_.BootedImage();
    if (booted != nullptr && *booted == wanted) return Result(kDsOk);
    for (size_t k = 0; k < versions_.images.size(); ++k) {
      if (versions_.images[k] == wanted) {
        switched = true;
        break;
      }
    }
  }
  if (switched) {
    rc = SelectBootImage(wanted);
  } else if (module_.ImageFile().empty()) {
    return Result(kDsCommonError);
  } else {
    rc = UploadBaseImage(module_.ImageFile());
  }
  if (rc != kDsOk) return Result(rc);
  // Written only when a reboot is due; on every other return the caller's value stays as it was.
  if (rebootTimeout != nullptr) *rebootTimeout = module_.ImageBootTimeout();
  return Result(kDsRebootNecessary);
}

// The device counts slots from 1: a version found at index 1 gives '2'. The first match wins, and
// a version in no slot fails before any request is sent.
int32_t CDeviceSoftware::SelectBootImage(const std::string& version) {
  OperationScope op(operation_, DSOFT_OP_SELECT_BOOT);
  size_t index = 0;
  while (index < versions_.images.size() && versions_.images[index] != version) ++index;
  if (index == versions_.images.size()) return Result(kDsSoftwareNotAvailable);
  const char slot = static_cast<char>('1' + index);  // at most kMaxImageSlots entries
  http_.SetTotalTimeout(defaultTimeout(module_));
  std::vector<char> answer(kGetPathBuffer, 0);
  long rc = http_.GetPath(std::string(kSelectBoot) + slot, answer.data());
  if (rc != 0) return Result(TransferFailure(rc));
  // The answer must match to the last character, for slot 2 "SysBootNext=2\n"; extra text counts
  // as a failed write too.
  if (std::string(answer.data()) != std::string("SysBootNext=") + slot + "\n") return Result(kDsWriteFailed);
  return Result(kDsOk);
}

int32_t CDeviceSoftware::UploadForm(const std::string& path, bool image) {
  // Counted before the operation is set: GetProgress reads them in the opposite order, so a poll
  // that sees this upload also sees its number and starts a new estimate.
  if (image) ++imageUploads_;
  OperationScope op(operation_, image ? DSOFT_OP_UPLOAD_IMAGE : DSOFT_OP_UPLOAD_PACKAGE);
  const std::vector<std::string> items = {
      "COPYNAME=FORM_ID;COPYCONTENTS=SUPD",
      "COPYNAME=FORM_TRIGGER;COPYCONTENTS=submit",
      std::string(image ? "COPYNAME=UPD_FW_FileBASEIMAGE;FILE=" : "COPYNAME=UPD_FW_FileSOFTPACK;FILE=") + path,
      image ? "COPYNAME=FORM_submit;COPYCONTENTS=update system-image"
            : "COPYNAME=FORM_submit;COPYCONTENTS=update software-package",
  };
  // Unlike in defaultTimeout, a 0 is passed on as 0; the update's progress poll bounds the upload
  // by aborting it when no news comes.
  uint32_t limit = image ? module_.UpdateTimeoutImage() : module_.UpdateTimeoutModule();
  http_.SetTotalTimeout(static_cast<int32_t>(std::min<uint32_t>(limit, INT32_MAX)));
  std::vector<char> answer(kGetPathBuffer, 0);
  long rc = http_.PostForm("fupload.cgi", items, answer.data(), answer.size());
  // A completed transfer is not yet a success: the device's page must also contain the word for
  // this kind of upload.
  if (rc == 0) {
    const char* mark = image ? "complete" : "succeeded";
    if (std::strstr(answer.data(), mark) != nullptr) return Result(kDsOk);
    return Result(kDsUpdateFailed);
  }
  if (rc == kCurlTimedOut) return Result(kDsTimeout);
  // Only an image upload tells an unreadable local file apart; for a package it ends as
  // kDsUpdateFailed.
  if (image && (rc == kCurlReadError || rc == kCurlFileCouldntRead)) return Result(kDsFileNotFound);
  return Result(kDsUpdateFailed);
}

int32_t CDeviceSoftware::UploadBaseImage(const std::string& path) { return UploadForm(path, true); }

int32_t CDeviceSoftware::UploadSoftPack(const std::string& path) { return UploadForm(path, false); }

// A failed versions query does not end this step, as it does in updateImage: the module then
// counts as not running and is uploaded.
int32_t CDeviceSoftware::updateModule(bool force) {
  if (!force) {
    if ((versions_.known & kKnownQueried) == 0) {
      ClearVersions();
      QueryVersions();
    }
    if ((versions_.known & kKnownQueried) != 0 && RunsModule(versions_.running, moduleName_, moduleVersion_)) {
      return Result(kDsOk);
    }
  }
  if (module_.ModuleFile().empty()) return Result(kDsSoftwareNotAvailable);
  return Result(UploadSoftPack(module_.ModuleFile()) == kDsOk ? kDsOk : kDsUpdateFailed);
}

int32_t CDeviceSoftware::reboot() {
  OperationScope op(operation_, DSOFT_OP_SYSTEM);
  http_.SetTotalTimeout(defaultTimeout(module_));
  std::vector<char> answer(kGetPathBuffer, 0);
  long rc = http_.GetPath(kReboot, answer.data());
  if (rc != 0) return Result(TransferFailure(rc));
  // The restart may bring up another slot, so the next requestModule has to ask again.
  ClearVersions();
  return Result(kDsOk);
}

int32_t CDeviceSoftware::GetSystemInfo(char* out) {
  if (out == nullptr) return Result(kDsRequestError);
  OperationScope op(operation_, DSOFT_OP_SYSTEM);
  http_.SetTotalTimeout(defaultTimeout(module_));
  std::vector<char> answer(kGetPathBuffer, 0);
  long rc = http_.GetPath(kSystemInfo, answer.data());
  if (rc != 0) return Result(TransferFailure(rc));
  // An answer without any of the asked keys (an error page, another
  // script's answer) is no system information: ten empty texts would pass
  // for one.
  char info[kSystemInfoBytes];
  if (ParseSystemInfo(answer.data(), info) == 0) return Result(kDsCommonError);
  std::memcpy(out, info, sizeof(info));
  return Result(kDsOk);
}

// Call it from one thread only: polledBytes_, progress_ and estimatedUpload_ are plain fields
// without a lock, used nowhere else.
int32_t CDeviceSoftware::GetProgress(int* operation, bool* news) {
  if (news != nullptr) *news = false;
  const int op = operation_;
  if (operation != nullptr) *operation = op;
  const uint64_t moved = http_.BytesMoved();
  const bool dataMoved = moved != polledBytes_;
  polledBytes_ = moved;
  if (op == DSOFT_OP_NONE) {
    progress_.Reset();
    return -1;
  }
  if (op == DSOFT_OP_UPLOAD_PACKAGE) {
    // The device reports nothing of a package upload (no status request is
    // made for it): its news is the data that moved.
    if (news != nullptr) *news = dataMoved;
    return -1;
  }
  std::vector<char> answer(kGetPathBuffer, 0);
  // No connection retries: the next poll comes a second later anyway.
  long rc = statusHttp_.Get(statusHttp_.BaseUrl() + "status.cgi", answer.data(), answer.size(), 0);
  if (op != DSOFT_OP_UPLOAD_IMAGE) return -1;
  // One status request that fails (a busy device) tells nothing of the
  // device: the estimate goes on with the next one, where it was.
  if (rc != 0) {
    if (news != nullptr) *news = dataMoved;
    return -1;
  }
  // Two uploads can follow each other between two polls, with no idle poll to reset the estimate.
  // The changed count shows it, and the percentages start afresh.
  const uint32_t upload = imageUploads_;
  if (upload != estimatedUpload_) {
    progress_.Reset();
    estimatedUpload_ = upload;
  }
  int u = http_.Status();
  int32_t estimate = progress_.Next(u < 0 ? 0 : u, answer.data(), news);
  // Comes after Next, which gets the same pointer; moved data can only add news, not take away
  // what the device reported.
  if (news != nullptr && dataMoved) *news = true;
  return estimate;
}

}  // namespace zv::locate
