/*
 * Sends GET and multipart POST requests through libcurl and brings the answer back as
 * NUL-terminated text. An attempt runs through NewHandle, CommonOptions, the transfer, Finish to
 * turn the outcome into one number, and ReleaseHandle, then perhaps a pause and another try. All
 * attempts of a call share one deadline, fixed before the first. During a transfer libcurl calls
 * back to fill the answer and, for POST, to report progress and learn whether to stop.
 */
#include "device_tools/locate/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device_tools/locate/locator_log.h"
#include "platform/clock_source.h"
#include "platform/sync.h"

namespace zv::locate {

namespace {

constexpr long kCurlCouldntConnect = 7;
constexpr long kCurlPartialFile = 18;
constexpr long kCurlGotNothing = 52;

// Once per process: several threads build clients at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CURL* curlOf(void* h) { return static_cast<CURL*>(h); }

// The parts of one item: "KEY=value" pairs split at ';'; the value is the
// text between the first and the second '='.
std::vector<std::pair<std::string, std::string>> itemParts(const std::string& item) {
  // "COPYNAME=f;COPYCONTENTS=a=b" gives COPYNAME with f and COPYCONTENTS with a. Empty stretches
  // between semicolons are dropped, and a part without '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> parts;
  size_t start = 0;
  while (start <= item.size()) {
    size_t end = item.find(';', start);
    if (end == std::string::npos) end = item.size();
    std::string part = item.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = part.substr(0, eq);
      std::string value;
      if (eq != std::string::npos) {
        size_t eq2 = part.find('=', eq + 1);
        value = part.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1);
      }
      parts.emplace_back(key, value);
    }
    start = end + 1;
  }
  return parts;
}

void copyAnswer(const std::vector<char>& answer, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // The text ends at the first NUL in the answer, and one byte is kept for the terminator: 300
  // characters into a buffer of 100 leave 99.
  size_t n = strnlen(answer.data(), answer.size());
  n = std::min(n, size - 1);
  std::memcpy(buffer, answer.data(), n);
  buffer[n] = 0;
}

}  // namespace

CHttpClient::CHttpClient() {
  globalInit();
  BuildBaseUrl();
  NewHandle();
}

// Copies settings but not the transfer state: a libcurl handle must not be used by two threads at
// once, so the copy opens its own.
CHttpClient::CHttpClient(const CHttpClient& other)
    : host_(other.host_), path_(other.path_), totalTimeoutMs_(other.totalTimeoutMs_) {
  globalInit();
  callLimitMs_ = other.callLimitMs_;
  connectTimeoutMs_ = other.connectTimeoutMs_;
  retryDelayMs_ = other.retryDelayMs_;
  BuildBaseUrl();
  NewHandle();
}

CHttpClient::~CHttpClient() { ReleaseHandle(); }

void CHttpClient::SetHost(const std::string& host) {
  host_ = host;
  BuildBaseUrl();
}

void CHttpClient::SetPath(const std::string& path) {
  path_ = path;
  BuildBaseUrl();
}

const char* CHttpClient::ErrorText(long curlCode) { return curl_easy_strerror(static_cast<CURLcode>(curlCode)); }

void CHttpClient::BuildBaseUrl() { baseUrl_ = scheme_ + host_ + path_ + "/"; }

void CHttpClient::NewHandle() {
  ReleaseHandle();
  handle_ = curl_easy_init();
  // Set after ReleaseHandle, which may have written -8. The per-attempt count starts at 0 because
  // libcurl counts each transfer afresh, while moved_ keeps its sum.
  status_ = -9;
  attemptMoved_ = 0;
  abort_ = false;
}

void CHttpClient::ReleaseHandle() {
  if (handle_ != nullptr) {
    curl_easy_cleanup(curlOf(handle_));
    handle_ = nullptr;
    status_ = -8;
  }
}

size_t CHttpClient::HttpWriteCallback(char* data, size_t size, size_t count, void* p) {
  auto* answer = static_cast<Answer*>(p);
  if (answer == nullptr) return 0;
  size_t n = size * count;
  // The last byte is never written and stays 0, so the answer ends as text; the vector needs at
  // least one byte, or this subtraction wraps.
  size_t room = answer->bytes.size() - 1 - answer->filled;
  size_t take = std::min(n, room);
  std::memcpy(answer->bytes.data() + answer->filled, data, take);
  answer->filled += take;
  return n;  // dropped bytes do not end the transfer
}

// A total of 0 must not be divided by, hence the four cases. The extra half keeps the cast from
// cutting a full 100 to 99: sending 50 of 200 gives 25.5 and so 25, and both directions complete
// give 50.25 + 50.25 = 100.5, so 100.
int32_t CHttpClient::ProgressPercent(double dlTotal, double dlNow, double ulTotal, double ulNow) {
  double p = 0;
  if (dlTotal == 0 && ulTotal == 0) {
    p = 0;
  } else if (dlTotal == 0) {
    p = ulNow * (100.0 / ulTotal) + 0.5;
  } else if (ulTotal == 0) {
    p = dlNow * (100.5 / dlTotal);
  } else {
    p = dlNow * (50.25 / dlTotal) + ulNow * (50.25 / ulTotal);
  }
  return static_cast<int32_t>(p);
}

int CHttpClient::HttpProgressCallback(void* p, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow) {
  auto* client = static_cast<CHttpClient*>(p);
  client->status_ = ProgressPercent(static_cast<double>(dlTotal), static_cast<double>(dlNow),
                                    static_cast<double>(ulTotal), static_cast<double>(ulNow));
  // Only growth is added to moved_, so it sums over attempts: 300 bytes, then a retry that moves
  // 200, make 500.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(dlNow, 0) + std::max<int64_t>(ulNow, 0));
  if (now > client->attemptMoved_) {
    client->moved_ += now - client->attemptMoved_;
    client->attemptMoved_ = now;
  }
  return client->abort_ ? 1 : 0;
}

uint64_t CHttpClient::CallDeadline() const {
  // The clock counts whole milliseconds, so "now" may lie up to 1 ms in the
  // past: one more keeps the call from ending before its limit.
  return callLimitMs_ == 0 ? 0 : platform::systemClock().nowMs() + callLimitMs_ + 1;
}

// The pause must end strictly before the deadline: at 600 with a delay of 400 and a deadline of
// 1000 there is no retry.
bool CHttpClient::RetryFits(uint64_t deadline) const {
  return deadline == 0 || platform::systemClock().nowMs() + retryDelayMs_ < deadline;
}

void CHttpClient::CommonOptions(const std::string& url, Answer& answer, uint64_t deadline) {
  CURL* h = curlOf(handle_);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADER, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // inside a threaded host
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CHttpClient::HttpWriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (connectTimeoutMs_ != 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
  // A negative total timeout serves one attempt and is then cleared: -5000 limits this transfer to
  // 5000 ms. With a deadline too, the shorter limit wins, and 0 means none.
  long limit = std::labs(totalTimeoutMs_);
  if (totalTimeoutMs_ < 0) totalTimeoutMs_ = 0;
  if (deadline != 0) {
    uint64_t now = platform::systemClock().nowMs();
    // At least 1 ms: 0 would mean no limit to libcurl.
    long left = now + 1 >= deadline ? 1L : static_cast<long>(deadline - now);
    limit = limit == 0 ? left : std::min(limit, left);
  }
  if (limit != 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// Folds three outcomes into one number: 0 for success, a positive libcurl code, or the negated
// HTTP status, so 404 becomes -404.
long CHttpClient::Finish(long rc, const std::string& url, bool partialIsSuccess) {
  if (rc != CURLE_OK) {
    LogError("curl(%s) returned %s", url.c_str(), curl_easy_strerror(static_cast<CURLcode>(rc)));
    // Accepted without looking at the HTTP status, so a cut-off or empty answer counts as success
    // for Get.
    if (partialIsSuccess && (rc == kCurlPartialFile || rc == kCurlGotNothing)) return 0;
    return rc;
  }
  long code = 0;
  curl_easy_getinfo(curlOf(handle_), CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    LogError("curl(%s): HTTP response code=%d", url.c_str(), static_cast<int>(code));
    return -code;
  }
  return 0;
}

// retries counts the tries after the first, so 2 allows three attempts; a negative value picks the
// default. The buffer is filled only on success.
long CHttpClient::Get(const std::string& url, char* buffer, size_t size, int retries) {
  if (retries < 0) retries = kHttpDefaultRetries;
  const uint64_t deadline = CallDeadline();
  for (;;) {
    Answer answer;
    answer.bytes.assign(kHttpAnswerBytes, 0);
    NewHandle();
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    CommonOptions(url, answer, deadline);
    long rc = Finish(curl_easy_perform(curlOf(handle_)), url, true);
    ReleaseHandle();
    if (rc == 0) copyAnswer(answer.bytes, buffer, size);
    if (rc != kCurlCouldntConnect || retries <= 0 || !RetryFits(deadline)) return rc;
    --retries;
    platform::sleepMillis(retryDelayMs_);
  }
}

// The buffer has no size argument and must hold kGetPathBuffer bytes.
long CHttpClient::GetPath(const std::string& relative, char* buffer) {
  return Get(baseUrl_ + relative, buffer, kGetPathBuffer, -1);
}

long CHttpClient::PostForm(const std::string& relative, const std::vector<std::string>& items, char* buffer,
                           size_t size, int retries, FormItems origin) {
  if (retries < 0) retries = kHttpDefaultRetries;
  const std::string url = baseUrl_ + relative;
  const uint64_t deadline = CallDeadline();
  for (;;) {
    Answer answer;
    answer.bytes.assign(kHttpAnswerBytes, 0);
    NewHandle();
    if (handle_ == nullptr) return CURLE_FAILED_INIT;
    CURL* h = curlOf(handle_);
    // The same multipart body as libcurl's older form interface.
    curl_mime* form = curl_mime_init(h);
    long formError = 0;
    for (const auto& item : items) {
      // Within an item COPYNAME must stand before the content it names, since the name is used as
      // soon as the content part is met.
      std::string name;
      for (const auto& [key, value] : itemParts(item)) {
        if (key == "COPYNAME") {
          name = value;
        } else if (key == "COPYCONTENTS") {
          curl_mimepart* part = curl_mime_addpart(form);
          curl_mime_name(part, name.c_str());
          curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
        } else if (key == "FILE" && origin == FormItems::Library) {
          // Reached only for items of origin Library; a FILE part from another origin is left out
          // without an error, and no local file is read for it.
          curl_mimepart* part = curl_mime_addpart(form);
          curl_mime_name(part, name.c_str());
          // A file that cannot be read would go out as an empty part.
          if (curl_mime_filedata(part, value.c_str()) != CURLE_OK && formError == 0) formError = CURLE_READ_ERROR;
        }
      }
    }
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    CommonOptions(url, answer, deadline);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CHttpClient::HttpProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    long rc = formError != 0 ? Finish(formError, url, false) : Finish(curl_easy_perform(h), url, false);
    curl_mime_free(form);
    curl_slist_free_all(headers);
    ReleaseHandle();
    if (rc == 0) copyAnswer(answer.bytes, buffer, size);
    // Unlike in Get, an empty reply is an error here and is tried again like a failed connection.
    if ((rc != kCurlCouldntConnect && rc != kCurlGotNothing) || retries <= 0 || !RetryFits(deadline)) return rc;
    --retries;
    platform::sleepMillis(retryDelayMs_);
  }
}

}  // namespace zv::locate
