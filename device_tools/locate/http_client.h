// CHttpClient: the locator's HTTP client for the device's web interface, on
// libcurl. A base URL of scheme, host and path; GET and multipart form POST
// with connect and total time-outs and connection retries; the answer
// collected into a bounded text buffer; the progress of a POST in `Status`.
//
// Results: 0, a libcurl error code (positive) or the negative HTTP status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::locate {

inline constexpr size_t kHttpAnswerBytes = 16385;  // the last byte stays 0
inline constexpr size_t kGetPathBuffer = 4096;
inline constexpr int kHttpDefaultRetries = 10;
inline constexpr uint32_t kHttpRetryDelayMs = 1000;

// Who wrote the items of a form. Items built from outside text (device
// answers, a caller's ioctl values) never name a local file to upload.
enum class FormItems { Library, Outside };

class CHttpClient {
 public:
  CHttpClient();
  // Takes host, path and total time-out of `other`; a fresh handle.
  CHttpClient(const CHttpClient& other);
  CHttpClient& operator=(const CHttpClient&) = delete;
  ~CHttpClient();

  void SetHost(const std::string& host);
  void SetPath(const std::string& path);
  void BuildBaseUrl();
  const std::string& BaseUrl() const { return baseUrl_; }

  long Get(const std::string& url, char* buffer, size_t size, int retries = -1);
  // Get of the base URL and `relative` into a buffer of kGetPathBuffer bytes.
  long GetPath(const std::string& relative, char* buffer);
  // One multipart POST of `items` ("COPYNAME=n;COPYCONTENTS=v", "COPYNAME=n;FILE=path").
  long PostForm(const std::string& relative, const std::vector<std::string>& items, char* buffer,
                size_t size, int retries = -1, FormItems origin = FormItems::Library);

  // The percentage of a running POST; -10/-9/-8 outside transfers.
  int32_t Status() const { return status_; }
  // The bytes a POST has sent and received so far, counted over all its
  // attempts (never reset, so that a poll compares two readings).
  uint64_t BytesMoved() const { return moved_; }
  // ms; 0 none; a negative value holds for the next transfer only.
  void SetTotalTimeout(int32_t ms) { totalTimeoutMs_ = ms; }
  int32_t TotalTimeout() const { return totalTimeoutMs_; }
  // ms; 0 none. For a caller with a deadline of its own: the whole call, its
  // retries included, ends within this time (no attempt runs past it and no
  // retry starts whose pause would end after it). A bound against a silent
  // peer belongs to each attempt instead (the total time-out).
  void SetCallLimit(uint32_t ms) { callLimitMs_ = ms; }
  uint32_t CallLimit() const { return callLimitMs_; }
  void SetConnectTimeout(uint32_t ms) { connectTimeoutMs_ = ms; }
  void SetRetryDelay(uint32_t ms) { retryDelayMs_ = ms; }
  // Stops the transfer this client runs now; the next request clears it.
  void Abort() { abort_ = true; }

  // libcurl's text for one of its error codes.
  static const char* ErrorText(long curlCode);

  // The percentage the progress callback reports for these byte counts.
  static int32_t ProgressPercent(double downloadTotal, double downloadNow, double uploadTotal,
                                 double uploadNow);

 private:
  struct Answer {
    std::vector<char> bytes;
    size_t filled = 0;
  };
  static size_t HttpWriteCallback(char* data, size_t size, size_t count, void* answer);
  static int HttpProgressCallback(void* client, int64_t dlTotal, int64_t dlNow, int64_t ulTotal,
                                  int64_t ulNow);
  void NewHandle();
  void ReleaseHandle();
  // Time-outs, proxy and the answer buffer; consumes a one-shot total
  // time-out. `deadline` (ms of the monotonic clock, 0 none) ends the call.
  void CommonOptions(const std::string& url, Answer& answer, uint64_t deadline);
  uint64_t CallDeadline() const;
  // Whether a retry after the pause still fits before `deadline`.
  bool RetryFits(uint64_t deadline) const;
  long Finish(long curlCode, const std::string& url, bool partialIsSuccess);

  void* handle_ = nullptr;
  std::string scheme_ = "http://";
  std::string host_;
  std::string path_;
  std::string baseUrl_;
  std::atomic<int32_t> status_{-10};
  std::atomic<uint64_t> moved_{0};
  // The attempt's own count at its last progress report.
  uint64_t attemptMoved_ = 0;
  int32_t totalTimeoutMs_ = 0;
  uint32_t callLimitMs_ = 0;
  uint32_t connectTimeoutMs_ = 3333;
  uint32_t retryDelayMs_ = kHttpRetryDelayMs;
  std::atomic<bool> abort_{false};
};

}  // namespace zv::locate
