// A scripted HTTP server on loopback for the HTTP client's tests: records
// each request (head and body) and answers it as the current script says.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {

struct HttpRequest {
  std::string head;  // request line and header lines
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  size_t pieces = 1;          // the body goes out in this many writes
  uint32_t pauseMs = 0;       // between the pieces
  bool closeWithoutAnswer = false;
  bool stopReading = false;   // read the head only, then wait until closed
};

class FakeHttp {
 public:
  using Script = std::function<HttpAnswer(const HttpRequest&)>;
  FakeHttp();
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  uint16_t port() const { return port_; }
  void setScript(Script s);
  // The script sees the request's body too (it is read before the script
  // runs, so such a script cannot stall an upload).
  void setScriptWithBody(Script s);
  std::vector<HttpRequest> requests();
  int connections() const { return connections_; }

 private:
  void loop();
  void serve(int fd);
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> run_{true};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  Script script_;
  bool bodyFirst_ = false;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace zv::test
