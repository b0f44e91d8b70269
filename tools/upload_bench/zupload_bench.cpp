// zupload_bench: uploads a system image to a device's web interface with the
// locator's HTTP client, as the update does (CHttpClient::PostForm to
// "fupload.cgi" with the four form items), and prints one line per run:
//
//   run=N bytes=B seconds=S rate_mb_s=R max_gap_ms=G result=C
//
// max_gap_ms is the largest time between two changes of the client's
// progress percentage during the run (watched every millisecond).
//
//   zupload_bench HOST[:PORT] FILE [RUNS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device_tools/locate/http_client.h"
#include "tools/cli/tool_usage.h"

namespace {

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: zupload_bench HOST[:PORT] FILE [RUNS]\n"
      "Uploads FILE as a system image RUNS times (default 3), one line per run; exit 1 when a run failed,\n"
      "2 for a bad command line (a port outside 1-65535, RUNS not a number from 1).\n",
      help);
}

// A host name or address, with a port from 1 to 65535 after its last ':'
// when it has one (an IPv6 address goes in brackets: [::1]:8080).
bool validHost(const std::string& host) {
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string::npos && (host[0] != '[' || (close != std::string::npos && colon > close));
  const std::string name = hasPort ? host.substr(0, colon) : host;
  if (name.empty() || name == "[]") return false;
  int64_t port = 0;
  return !hasPort || zv::tools::numberArg(host.c_str() + colon + 1, 1, 65535, port);
}

}  // namespace

int main(int argc, char** argv) {
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') return usage();
  }
  if (argc < 3 || argc > 4) return usage();
  const std::string host = argv[1];
  const std::string file = argv[2];
  if (!validHost(host)) {
    std::fprintf(stderr, "zupload_bench: HOST[:PORT] needs a host and a port from 1 to 65535: %s\n", host.c_str());
    return usage();
  }
  int64_t runs = 3;
  if (argc > 3 && !zv::tools::numberArg(argv[3], 1, 1000000, runs)) {
    std::fprintf(stderr, "zupload_bench: RUNS needs a number from 1 to 1000000: %s\n", argv[3]);
    return usage();
  }
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) {
    std::fprintf(stderr, "zupload_bench: %s: %s\n", file.c_str(), ec.message().c_str());
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  int failures = 0;
  for (int64_t run = 1; run <= runs; ++run) {
    zv::locate::CHttpClient http;
    http.SetHost(host);
    http.SetPath("/cgi-bin");
    const std::vector<std::string> items = {
        "COPYNAME=FORM_ID;COPYCONTENTS=SUPD", "COPYNAME=FORM_TRIGGER;COPYCONTENTS=submit",
        "COPYNAME=UPD_FW_FileBASEIMAGE;FILE=" + file, "COPYNAME=FORM_submit;COPYCONTENTS=update system-image"};
    std::atomic<bool> done{false};
    double maxGapMs = 0;
    std::thread watcher([&] {
      int32_t last = http.Status();
      auto changed = Clock::now();
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int32_t now = http.Status();
        auto t = Clock::now();
        if (now != last) {
          maxGapMs = std::max(maxGapMs, std::chrono::duration<double, std::milli>(t - changed).count());
          last = now;
          changed = t;
        }
      }
      maxGapMs = std::max(maxGapMs, std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
    });
    char answer[4096] = {};
    auto t0 = Clock::now();
    long rc = http.PostForm("fupload.cgi", items, answer, sizeof(answer), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    watcher.join();
    if (rc != 0 || std::string(answer).find("complete") == std::string::npos) ++failures;
    std::printf("run=%lld bytes=%llu seconds=%.4f rate_mb_s=%.1f max_gap_ms=%.1f result=%ld\n",
                static_cast<long long>(run), static_cast<unsigned long long>(bytes), seconds,
                static_cast<double>(bytes) / seconds / 1e6, maxGapMs, rc);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
