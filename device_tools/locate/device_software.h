// CDeviceSoftware (oDSoft in the log): the device's software through its web
// interface below "/cgi-bin": installed system images and the running
// application, boot-slot switch, image and package uploads, reboot, system
// information and an estimate of an image upload's progress.
//
// The update thread runs the steps; the device thread polls GetProgress and
// may abort the running transfer at the same time. Those two touch only the
// atomics `operation_` and the stepping client's status and abort flag; the
// poll uses a client of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "device_tools/locate/http_client.h"
#include "device_tools/locate/module_info.h"
#include "device_tools/locate/web_answers.h"

namespace zv::locate {

// Result codes of the web-service classes.
inline constexpr int32_t kDsRebootNecessary = 1;
inline constexpr int32_t kDsOk = 0;
inline constexpr int32_t kDsInvalidIdentifier = -989;
inline constexpr int32_t kDsSoftwareError = -990;
inline constexpr int32_t kDsFileNotFound = -991;
inline constexpr int32_t kDsSoftwareNotAvailable = -992;
inline constexpr int32_t kDsWriteFailed = -993;
inline constexpr int32_t kDsUpdateFailed = -994;
inline constexpr int32_t kDsInvalidVersion = -995;
inline constexpr int32_t kDsAmbiguous = -996;
inline constexpr int32_t kDsTimeout = -997;
inline constexpr int32_t kDsRequestError = -998;
inline constexpr int32_t kDsDeviceNotAvailable = -999;
inline constexpr int32_t kDsCommonError = -1000;

// The text of a result code ("" for a code without one).
const char* DeviceSoftwareCodeText(int32_t code);

// What a CDeviceSoftware is doing.
enum DsOperation : int {
  DSOFT_OP_NONE = 0,
  DSOFT_OP_QUERY_VERSIONS = 1,
  DSOFT_OP_UPLOAD_IMAGE = 2,
  DSOFT_OP_UPLOAD_PACKAGE = 3,
  DSOFT_OP_SELECT_BOOT = 5,
  DSOFT_OP_SYSTEM = 6,  // reboot or system information
};

inline constexpr size_t kSystemInfoSlots = 10;
inline constexpr size_t kSystemInfoSlotBytes = 100;
inline constexpr size_t kSystemInfoBytes = kSystemInfoSlots * kSystemInfoSlotBytes;

// The time limit of the progress poll's status request. The poll runs on the
// device thread, which must go on sending life signs and watching for stalls.
inline constexpr int32_t kStatusPollTimeoutMs = 3000;

class CDeviceSoftware {
 public:
  // A client on "http://" + address + "/cgi-bin/"; then requestModule
  // without module and version (last result -996).
  explicit CDeviceSoftware(const std::string& address);
  CDeviceSoftware(const CDeviceSoftware&) = delete;
  CDeviceSoftware& operator=(const CDeviceSoftware&) = delete;

  // Loads the entry and, unless already known, the device's versions.
  // -996 without module or version, -998 when the entry has no module name
  // or module version, else 0 or the query's result.
  int32_t requestModule(const char* module, const char* version);
  // Reads the installed images, booted slot and running applications.
  int32_t QueryVersions();
  // 0 the required image runs; 1 a slot switch or an upload was done and the
  // device must reboot (`*rebootTimeout` = "Image Boot Timeout"); or < 0.
  int32_t updateImage(uint32_t* rebootTimeout, bool force);
  // 0 the module runs or was written; or < 0.
  int32_t updateModule(bool force);
  int32_t reboot();
  // Ten texts of 100 bytes each into `out` (kSystemInfoBytes bytes).
  int32_t GetSystemInfo(char* out);
  // A percentage or -1; the current operation; whether the device reported
  // news since the last poll: what the device reported, or, for either
  // upload, data that moved since the last poll (a slow link moves a
  // percent of a large file in far more than a poll's time). Either pointer
  // may be null. Within one image upload the percentages never decrease; a
  // status request that fails gives -1 and leaves the estimate as it was. A
  // package upload gives -1.
  int32_t GetProgress(int* operation, bool* news);
  int32_t SelectBootImage(const std::string& version);
  int32_t UploadBaseImage(const std::string& path);
  int32_t UploadSoftPack(const std::string& path);

  // Stops the upload (or request) that runs now; its step then fails.
  void AbortTransfer() { http_.Abort(); }

  // The last result's text followed by " (" code ")".
  std::string ResultText() const;
  int32_t LastResult() const { return result_; }

  int Operation() const { return operation_; }
  const ModuleINFO& Module() const { return module_; }
  const VersionState& Versions() const { return versions_; }
  // The stepping client (tests set retry delays and time-outs on it).
  CHttpClient& Http() { return http_; }
  CHttpClient& StatusHttp() { return statusHttp_; }

 private:
  int32_t Result(int32_t code);
  int32_t UploadForm(const std::string& path, bool image);
  void ClearVersions();
  // -997 for a libcurl time-out, else -1000.
  static int32_t TransferFailure(long rc);

  int32_t result_ = kDsOk;
  ModuleINFO module_;
  CHttpClient http_;
  CHttpClient statusHttp_;
  std::atomic<int> operation_{DSOFT_OP_NONE};
  // Counts the image uploads; the estimate belongs to the one it counted.
  std::atomic<uint32_t> imageUploads_{0};
  uint32_t estimatedUpload_ = 0;
  // The stepping client's byte count at the last poll.
  uint64_t polledBytes_ = 0;
  std::string moduleName_;
  std::string moduleVersion_;
  VersionState versions_;
  ProgressEstimate progress_;
};

}  // namespace zv::locate
