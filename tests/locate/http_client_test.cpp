// The HTTP client against a scripted server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "device_tools/locate/http_client.h"
#include "device_tools/locate/locator_log.h"
#include "fake_http.h"
#include "platform/sync.h"
#include "tests/support/test_support.h"

namespace zv::locate {
namespace {

using test::FakeHttp;
using test::HttpAnswer;
using test::HttpRequest;

// The log handler is a plain function without an object, so the lines it catches go to a global
// that each test clears first.
std::vector<std::string> g_errors;
void capture(uint32_t, int level, const char* line) {
  if (level == 'e') g_errors.push_back(line);
}

// Points a client at a fresh scripted server and catches the error lines. The 20 ms retry delay
// keeps the tests with retries short. TearDown removes the handler so that later tests do not log
// into g_errors.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_errors.clear();
    RegisterLogHandler(&capture, 0);
    client_.SetHost("127.0.0.1:" + std::to_string(server_.port()));
    client_.SetPath("/cgi-bin");
    client_.SetRetryDelay(20);
  }
  void TearDown() override { RegisterLogHandler(nullptr, 0); }
  FakeHttp server_;
  CHttpClient client_;
};

TEST_F(HttpClientTest, BaseUrlAndStatusValues) {
  CHttpClient fresh;
  EXPECT_EQ(fresh.BaseUrl(), "http://" "/");
  // -9 is the status before any transfer; after a finished one the client reports -8, as the next
  // test checks.
  EXPECT_EQ(fresh.Status(), -9);
  fresh.SetHost("10.0.0.2");
  fresh.SetPath("/ioctl");
  EXPECT_EQ(fresh.BaseUrl(), "http://10.0.0.2/ioctl/");
  // A negative timeout is kept as given, and the copy must carry it over along with host and path.
  fresh.SetTotalTimeout(-500);
  CHttpClient copy(fresh);
  EXPECT_EQ(copy.BaseUrl(), "http://10.0.0.2/ioctl/");
  EXPECT_EQ(copy.TotalTimeout(), -500);
}

TEST_F(HttpClientTest, GetCopiesTheAnswerCutToTheBuffer) {
  server_.setScript([](const HttpRequest&) { return HttpAnswer{200, "Mode=2\r\nAck=1\r\n"}; });
  char buf[kGetPathBuffer];
  ASSERT_EQ(client_.GetPath("status.cgi", buf), 0);
  EXPECT_STREQ(buf, "Mode=2\r\nAck=1\r\n");
  auto r = server_.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head.substr(0, r[0].head.find("\r\n")), "GET /cgi-bin/status.cgi HTTP/1.1");
  // Room for four characters and the terminator: the answer is cut to "Mode", and the call still
  // counts as a success.
  char small[5];
  ASSERT_EQ(client_.Get(client_.BaseUrl() + "x", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "Mode");
  EXPECT_EQ(client_.Status(), -8);
}

TEST_F(HttpClientTest, NotFoundIsTheNegativeStatusWithoutRetry) {
  server_.setScript([](const HttpRequest&) { return HttpAnswer{404, "missing"}; });
  // The preset text shows that a failed call leaves the caller's buffer alone. The HTTP status
  // comes back negated, 404 as -404, which keeps it apart from the positive libcurl codes.
  char buf[16] = "untouched";
  EXPECT_EQ(client_.GetPath("nothing", buf), -404);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_NE(g_errors[0].find("HTTP response code=404"), std::string::npos);
  server_.setScript([](const HttpRequest&) { return HttpAnswer{302, ""}; });
  EXPECT_EQ(client_.GetPath("moved", buf), -302);  // not followed
}

TEST_F(HttpClientTest, LongAnswerKeepsItsFirst16384Bytes) {
  // The 16384-byte limit is the client's own, as the caller's buffer has 20000 bytes. The server
  // sends three pieces of 6000 bytes, so the cut falls inside the third. 6000 is no multiple of
  // 26, so a lost or repeated piece would shift the letters and fail the comparison.
  std::string body(18000, 'a');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server_.setScript([&](const HttpRequest&) { return HttpAnswer{200, body, 3, 20}; });
  std::vector<char> buf(20000);
  ASSERT_EQ(client_.Get(client_.BaseUrl() + "big", buf.data(), buf.size()), 0);
  EXPECT_EQ(std::string(buf.data()), body.substr(0, 16384));
}

TEST_F(HttpClientTest, EmptyAnswerIsSuccessForGetAndRetriedForPost) {
  server_.setScript([](const HttpRequest&) {
    HttpAnswer a;
    a.closeWithoutAnswer = true;
    return a;
  });
  char buf[64];
  // The server closes without a byte of answer. Get reports that as success and sends one request,
  // although three retries are allowed.
  EXPECT_EQ(client_.Get(client_.BaseUrl() + "x", buf, sizeof(buf), 3), 0);
  EXPECT_EQ(server_.requests().size(), 1u);
  // 52 is libcurl's code for an empty reply. A post treats it as a failure worth retrying, and
  // returns it once the retries are used up.
  EXPECT_EQ(client_.PostForm("fupload.cgi", {"COPYNAME=A;COPYCONTENTS=1"}, buf, sizeof(buf), 3), 52);
  EXPECT_EQ(server_.requests().size(), 1u + 4u);  // one post and three retries
}

// A call limit ends a call against a web interface that accepts and never
// answers, and stops the retries of one that keeps closing at once.
TEST_F(HttpClientTest, CallLimitEndsHungAndRetriedCalls) {
  server_.setScript([](const HttpRequest&) {
    HttpAnswer a;
    a.stopReading = true;
    return a;
  });
  // The limit is in milliseconds and covers the whole call. The server holds the connection open
  // without answering, so only this limit can end the call.
  client_.SetCallLimit(300);
  char buf[64];
  for (bool post : {false, true}) {
    auto t0 = std::chrono::steady_clock::now();
    long rc = post ? client_.PostForm("x", {"COPYNAME=A;COPYCONTENTS=1"}, buf, sizeof(buf))
                   : client_.Get(client_.BaseUrl() + "x", buf, sizeof(buf));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, 28) << post;  // timed out: not retried
    // libcurl times the transfer on its own clock (the raw monotonic one),
    // which may run apart from this one by the time service's slew.
    EXPECT_GE(took, std::chrono::microseconds(299500)) << post;
    // The upper bound is wide to allow for a slow machine; it only has to show that the call does
    // not hang.
    EXPECT_LT(took, std::chrono::seconds(20)) << post;
  }
  // A second server has its own request list, so the attempts counted below are those of this one
  // call.
  FakeHttp closing;
  closing.setScript([](const HttpRequest&) {
    HttpAnswer a;
    a.closeWithoutAnswer = true;
    return a;
  });
  CHttpClient c;
  c.SetHost("127.0.0.1:" + std::to_string(closing.port()));
  c.SetCallLimit(300);
  // With this delay the attempts start at about 0, 100 and 200 ms; a fourth would start at 300 ms,
  // when the limit is already used up.
  c.SetRetryDelay(100);
  // The last attempt ends with its empty answer, or with the call's time
  // when a slow machine ran it up to the limit.
  const long rc = c.PostForm("x", {}, buf, sizeof(buf));
  EXPECT_TRUE(rc == 52 || rc == 28) << rc;
  const size_t attempts = closing.requests().size();
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 3u);  // each retry must fit its 100 ms pause into 300 ms
}

// Uses no fixture, since it needs a port where nobody listens. Binding to port 0 yields a port
// that was free a moment ago, and closing the socket makes connections to it fail at once.
TEST(HttpClientRefused, ElevenAttemptsWithTheDefaultRetries) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);  // nothing listens there now
  g_errors.clear();
  RegisterLogHandler(&capture, 0);
  CHttpClient c;
  c.SetHost("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  c.SetRetryDelay(10);
  char buf[16];
  // 7 is libcurl's code for a failed connect. No server is there to count the attempts, so the
  // error lines do: one for the first attempt and one for each of ten retries.
  EXPECT_EQ(c.PostForm("x", {}, buf, sizeof(buf)), 7);
  EXPECT_EQ(g_errors.size(), 11u);
  // With no retries allowed, Get returns the same connect error; only Get's empty answer is turned
  // into success.
  EXPECT_EQ(c.Get(c.BaseUrl(), buf, sizeof(buf), 0), 7);
  RegisterLogHandler(nullptr, 0);
}

TEST_F(HttpClientTest, FormPartsFromItems) {
  auto file = test::freshDir("http") / "image.tgz";
  {
    std::ofstream f(file, std::ios::binary);
    f << "IMAGE-BYTES";
  }
  server_.setScript([](const HttpRequest&) { return HttpAnswer{200, "OK"}; });
  char buf[64];
  // Each item is a list of fields split at semicolons and becomes one form part: COPYNAME gives
  // its name, COPYCONTENTS its text, and FILE a file whose bytes are sent. The third item checks
  // that empty contents still make a part and that an empty or unknown field is skipped.
  ASSERT_EQ(client_.PostForm("fupload.cgi",
                             {"COPYNAME=FORM_ID;COPYCONTENTS=SUPD", "COPYNAME=UPD_FW_FileBASEIMAGE;FILE=" + file.string(),
                              "COPYNAME=EMPTY;COPYCONTENTS=;;OTHER=ignored"},
                             buf, sizeof(buf)),
            0);
  EXPECT_STREQ(buf, "OK");
  auto r = server_.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head.find("Expect:"), std::string::npos);  // no 100-continue wait
  EXPECT_NE(r[0].head.find("multipart/form-data"), std::string::npos);
  const std::string& b = r[0].body;
  EXPECT_NE(b.find("name=\"FORM_ID\"\r\n\r\nSUPD\r\n"), std::string::npos) << b;
  // Only the last path component is sent as the file name, not the directory on the test machine.
  EXPECT_NE(b.find("name=\"UPD_FW_FileBASEIMAGE\"; filename=\"image.tgz\""), std::string::npos) << b;
  EXPECT_NE(b.find("IMAGE-BYTES"), std::string::npos);
  EXPECT_NE(b.find("name=\"EMPTY\"\r\n\r\n\r\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("OTHER"), std::string::npos);
  // The bytes moved count the body and the answer, and go on counting over
  // the next transfer (a poll compares two readings).
  const uint64_t moved = client_.BytesMoved();
  // The 2 stands for the answer "OK"; headers may add to the count, hence the lower bound.
  EXPECT_GE(moved, b.size() + 2);
  ASSERT_EQ(client_.PostForm("fupload.cgi", {"COPYNAME=FORM_ID;COPYCONTENTS=SUPD"}, buf, sizeof(buf)), 0);
  EXPECT_GT(client_.BytesMoved(), moved + 10);
}

TEST_F(HttpClientTest, OutsideItemsNeverUploadAFile) {
  auto file = test::freshDir("secret") / "secret.txt";
  {
    std::ofstream f(file);
    f << "SECRET";
  }
  char buf[16];
  // The same FILE field that uploads a file in the test above must have no effect for items marked
  // as Outside, while the named part itself is still sent.
  ASSERT_EQ(client_.PostForm("x", {"COPYNAME=Mode;COPYCONTENTS=1;FILE=" + file.string()}, buf, sizeof(buf), -1,
                             FormItems::Outside),
            0);
  auto r = server_.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body.find("SECRET"), std::string::npos);
  EXPECT_NE(r[0].body.find("name=\"Mode\""), std::string::npos);
}

TEST_F(HttpClientTest, AbortStopsAStalledUploadOfThisClientOnly) {
  auto file = test::freshDir("big") / "big.bin";
  {
    std::ofstream f(file, std::ios::binary);
    // 16 pieces of 1 MiB are meant to be more than the socket buffers take, so the upload cannot
    // complete while the server reads nothing.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) f << chunk;
  }
  server_.setScript([](const HttpRequest&) {
    HttpAnswer a;
    a.stopReading = true;
    return a;
  });
  // The copy has the same host and path, but its abort must stay its own.
  CHttpClient other(client_);
  char buf[16];
  // -1 means that the post has not returned yet. Atomic, because the upload thread writes it while
  // this thread reads it.
  std::atomic<long> rc{-1};
  std::thread upload([&] { rc = client_.PostForm("fupload.cgi", {"COPYNAME=F;FILE=" + file.string()}, buf, sizeof(buf), 0); });
  // Gives the upload time to connect and fill the buffers, so that the aborts hit a stalled
  // transfer and not one that is still starting.
  platform::sleepMillis(1500);
  other.Abort();  // another client's abort does not reach this upload
  platform::sleepMillis(1500);
  EXPECT_EQ(rc, -1);
  client_.Abort();
  upload.join();
  EXPECT_EQ(rc, 42);  // aborted by the progress callback
}

// The wanted values fit the bytes done in both directions over the total of both, rounded to the
// nearest percent: 199 of 200 is 99.5 and gives 100, 1 of 3 gives 33, and a finished upload of 100
// with an untouched download of 100 gives 50. A total of zero gives 0 instead of a division by
// zero.
TEST(HttpProgress, Percentages) {
  struct Case {
    double dlTotal, dlNow, ulTotal, ulNow;
    int32_t want;
  } cases[] = {{0, 0, 0, 0, 0},     {0, 0, 200, 100, 50}, {0, 0, 200, 199, 100}, {0, 0, 3, 1, 33},
               {200, 100, 0, 0, 50}, {200, 200, 0, 0, 100}, {100, 100, 100, 100, 100}, {100, 0, 100, 100, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(CHttpClient::ProgressPercent(c.dlTotal, c.dlNow, c.ulTotal, c.ulNow), c.want)
        << c.dlTotal << " " << c.dlNow << " " << c.ulTotal << " " << c.ulNow;
  }
}

}  // namespace
}  // namespace zv::locate
