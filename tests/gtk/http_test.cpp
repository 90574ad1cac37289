// The libsoup client against a local server that misbehaves in the ways a console can.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/parts.hpp"

namespace {

using kv::platform::Errc;
using kv::platform::HttpRequest;
using kv::platform::gtk::ErrorRef;
using kv::platform::gtk::http_get;
using namespace std::chrono_literals;

// Starts the server once for the whole binary; it ends when our end of its stdin closes.
struct Server {
  int http_port = 0;
  int https_port = 0;

  // The first caller starts the server. Initialisation of a function-local static is thread-safe,
  // so when several threads ask at once one starts it and the others wait for the same ports.
  static const Server& get() {
    static const Server server = start();
    return server;
  }

 private:
  // Spawns the script with python3 found on PATH and reads one line from its output: the HTTP
  // port, then the HTTPS port. A line "8080 8443" gives http_port 8080 and https_port 8443. The
  // write end of its stdin, `in`, stays open after the return, because closing it would end the
  // server. A failed spawn marks the test as failed and leaves both ports 0.
  static Server start() {
    Server server;
    const char* argv[] = {"python3", KV_HTTP_SERVER, nullptr};
    int in = -1, out = -1;
    ErrorRef error;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  nullptr, &in, &out, nullptr, error.out())) {
      ADD_FAILURE() << "server did not start: " << error.message();
      return server;
    }
    std::string line;
    // Reading byte by byte stops exactly at the newline, so the call does not wait for more output
    // from a server that keeps running. End of file or a read error also ends the loop; with an
    // empty line both ports stay 0.
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    std::istringstream(line) >> server.http_port >> server.https_port;
    return server;
  }
};

// The first use starts the server. The path must begin with a slash, since it is put directly
// after the port number.
std::string http_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(Server::get().http_port) + path;
}

HttpRequest request_for(std::string url, std::chrono::milliseconds timeout = 3000ms) {
  HttpRequest request;
  request.url = std::move(url);
  request.user_agent = "ROVivozuZeriroz/0.1.1";
  request.timeout = timeout;
  return request;
}

TEST(HttpGet, ReturnsStatusAndBodyAndSendsTheUserAgent) {
  auto ok = http_get(request_for(http_url("/ok")));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");

  auto agent = http_get(request_for(http_url("/agent")));
  ASSERT_TRUE(agent.has_value()) << agent.error().message;
  EXPECT_EQ(agent->body, "ROVivozuZeriroz/0.1.1");

  // An HTTP error status is still an answer: the call succeeds and reports 503. Error results are
  // for requests that got no usable answer.
  auto unavailable = http_get(request_for(http_url("/unavailable")));
  ASSERT_TRUE(unavailable.has_value()) << unavailable.error().message;
  EXPECT_EQ(unavailable->status, 503);
}

// The URL is an owned string because most rows build it at run time from the server's ports.
struct FailureCase {
  const char* name;
  std::string url;
  std::chrono::milliseconds timeout;
  Errc expected;
};

TEST(HttpGet, FailsWithTheRightKind) {
  const std::string https = "https://127.0.0.1:" + std::to_string(Server::get().https_port);
  // The time-outs are part of each case. The oversized bodies get 5000 ms so that the size limit
  // ends them and not the deadline, which would give Errc::timeout instead of Errc::failed. The
  // hanging and trickling answers get 1500 ms, since they are meant to run into it.
  const std::vector<FailureCase> cases = {
      {"connection closed without an answer", http_url("/close"), 3000ms, Errc::network},
      {"server accepts and never answers", http_url("/hang"), 1500ms, Errc::timeout},
      // Every byte arrives well inside any I/O time-out; only the whole-request deadline stops it.
      {"body trickles in", http_url("/trickle"), 1500ms, Errc::timeout},
      {"declared body too long", http_url("/big"), 5000ms, Errc::failed},
      {"chunked body too long", http_url("/big-chunked"), 5000ms, Errc::failed},
      {"certificate nobody trusts", https + "/ok", 3000ms, Errc::network},
      {"nothing listens", "http://127.0.0.1:1/ok", 3000ms, Errc::network},
      {"not an address", "::not a url", 3000ms, Errc::parse},
      {"not http", "ftp://127.0.0.1/ok", 3000ms, Errc::parse},
  };
  for (const auto& c : cases) {
    auto result = http_get(request_for(c.url, c.timeout));
    ASSERT_FALSE(result.has_value()) << c.name << ": status " << result->status;
    EXPECT_EQ(result.error().code, c.expected) << c.name << ": " << result.error().message;
    EXPECT_FALSE(result.error().message.empty()) << c.name;
  }
}

// The body is neither awaited nor measured; the next request on the thread still works.
TEST(HttpGet, StatusOnlyAnswersBeforeTheBody) {
  // The first two paths fail in a full request: /trickle with this same 1500 ms deadline, /big
  // because of its declared length. Success here therefore shows that the call returned on the
  // headers alone.
  for (const char* path : {"/trickle", "/big", "/unavailable"}) {
    auto request = request_for(http_url(path), 1500ms);
    request.status_only = true;
    auto result = http_get(request);
    ASSERT_TRUE(result.has_value()) << path << ": " << result.error().message;
    EXPECT_EQ(result->status, std::string_view(path) == "/unavailable" ? 503 : 200) << path;
    EXPECT_TRUE(result->body.empty()) << path;
  }
  auto ok = http_get(request_for(http_url("/ok")));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "hello");
}

TEST(HttpGet, WorksFromSeveralThreadsAtOnce) {
  // Sized before any thread starts, so the references the threads capture stay valid. Each thread
  // writes its own element, and the elements are read only after every join, so no lock is needed.
  // A failed request leaves its optional empty, which does not equal 200.
  std::vector<std::optional<int>> statuses(4);
  std::vector<std::thread> threads;
  for (auto& status : statuses) {
    threads.emplace_back([&status] {
      auto result = http_get(request_for(http_url("/ok")));
      if (result) status = result->status;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& status : statuses) EXPECT_EQ(status, 200);
}

// ---- streamed downloads ----

struct Collected {
  std::optional<kv::platform::HttpDownloadHead> head;
  std::string body;
  // Both callbacks capture `this`, so the Collected must stay in place and alive until the
  // download returns. Each returns an empty Result to let the download go on; chunks are appended
  // in the order they arrive.
  kv::platform::HttpDownloadSink sink() {
    return {.head = [this](const kv::platform::HttpDownloadHead& h) -> kv::platform::Result<> {
              head = h;
              return {};
            },
            .chunk = [this](std::span<const char> bytes) -> kv::platform::Result<> {
              body.append(bytes.data(), bytes.size());
              return {};
            }};
  }
};

// The two limits cover different phases: waiting for the server to answer, and a silence between
// pieces of the body. A long download that keeps moving should meet neither.
kv::platform::HttpDownload download_for(std::string url, std::chrono::milliseconds connect = 3000ms,
                                        std::chrono::milliseconds idle = 3000ms) {
  kv::platform::HttpDownload request;
  request.url = std::move(url);
  request.user_agent = "kv-switch-updater/0.1.1";
  request.accept = "application/octet-stream";
  request.connect_timeout = connect;
  request.idle_timeout = idle;
  return request;
}

TEST(HttpDownload, StreamsTheBodyWithAndWithoutALength) {
  for (const char* path : {"/big", "/big-chunked"}) {
    Collected got;
    auto head = kv::platform::gtk::http_download(download_for(http_url(path)), got.sink());
    ASSERT_TRUE(head.has_value()) << path << ": " << head.error().message;
    EXPECT_EQ(head->status, 200);
    // 2 << 20 is 2,097,152 bytes. http_get refuses these same two paths as too long, while the
    // streamed download must deliver them whole. Only /big declares its length, so content_length
    // must be empty for the chunked one.
    EXPECT_EQ(got.body.size(), std::size_t{2} << 20) << path;
    EXPECT_EQ(head->content_length.has_value(), std::string_view(path) == "/big") << path;
  }
  Collected accept;
  ASSERT_TRUE(kv::platform::gtk::http_download(download_for(http_url("/accept")), accept.sink()));
  EXPECT_EQ(accept.body, "application/octet-stream");
}

TEST(HttpDownload, AServerThatStallsEndsTheDownloadInsteadOfHoldingIt) {
  // No answer at all: the connect time-out; headers and then nothing: the idle time-out.
  for (const char* path : {"/hang", "/stall"}) {
    Collected got;
    auto head = kv::platform::gtk::http_download(download_for(http_url(path), 800ms, 800ms), got.sink());
    ASSERT_FALSE(head.has_value()) << path;
    EXPECT_EQ(head.error().code, Errc::timeout) << path << ": " << head.error().message;
  }
}

TEST(HttpDownload, TheSinkCanRefuseTheAnswer) {
  Collected got;
  auto sink = got.sink();
  // Replaces only the head callback; the chunk callback still writes to `got`. The empty body
  // checked below thus shows that no data was delivered after the refusal, and the message "status
  // 503" that the callback's own error reaches the caller.
  sink.head = [](const kv::platform::HttpDownloadHead& head) -> kv::platform::Result<> {
    return kv::platform::fail(Errc::refused, "status " + std::to_string(head.status));
  };
  auto refused = kv::platform::gtk::http_download(download_for(http_url("/unavailable")), sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "status 503");
  EXPECT_TRUE(got.body.empty());
}

}  // namespace
