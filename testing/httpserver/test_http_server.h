// A loopback HTTP or HTTPS server on a free port, with scripted answers.
//
//   TestHttpServer server;                                   // plain HTTP on 127.0.0.1
//   server.script("/sub", {{.status = 200, .body = ""}, {.body = "nodes"}});
//   client.get(server.url("/sub"));                          // "", then "nodes" from then on
//   EXPECT_EQ(server.requestCount("/sub"), 2);
//
//   TestHttpServer tls(TestHttpServer::Scheme::Https);        // signed by TestCa::shared()
//   setTrustedCaPem(TestCa::shared().pem());                 // the client under test trusts it
//
// Handlers run on the server's own threads; every accessor is thread-safe.
#pragma once

#include "test_ca.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quillon::testkit {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "text/plain; charset=utf-8";
  std::chrono::milliseconds delay{0};  // real time before the answer
  bool hold = false;                   // no answer until releaseHeld() or stop()
  bool drop = false;                   // after delay and hold: the connection closes without an answer
  bool rangesAsIs = false;             // status and body go out as given even when the request has a Range
  // Only this many body bytes go out (after the full Content-Length was
  // announced); then the connection closes, or with stallAtCut the body
  // stalls there until releaseHeld() or stop() and then closes.
  std::optional<size_t> bodyCutAt;
  bool stallAtCut = false;
  // The body goes out in chunks without a Content-Length; with bodyCutAt the
  // connection closes after that many bytes, before the last chunk.
  bool chunked = false;
  // The body is `body` (zero bytes when empty) repeated to this many bytes,
  // made as it goes out and never held whole, as application/octet-stream
  // (never compressed); -1: it never ends (in chunks).
  // Content-Length announces a length unless `chunked`; bodyCutAt and
  // stallAtCut act on it as on any body.
  std::optional<int64_t> streamBytes;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // as sent: path and query
  std::string query;   // as sent, without "?"
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string remoteAddress;
  int remotePort = 0;

  std::string header(const std::string &lowerName) const;
};

class TestHttpServer {
 public:
  enum class Scheme { Http, Https };
  using Handler = std::function<ScriptedReply(const RecordedRequest &)>;

  // Listens on 127.0.0.1 at a free port (tests), or at `port` when one is
  // given (a stand-in at a fixed address). HTTPS uses a certificate of `ca`
  // (TestCa::shared() when none) for localhost, 127.0.0.1 and ::1. `threads`
  // bounds the answers in progress at once (0: the library's default), so a
  // server that holds many answers needs more.
  explicit TestHttpServer(Scheme scheme = Scheme::Http, const TestCa *ca = nullptr, int port = 0, int threads = 0);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer &) = delete;
  TestHttpServer &operator=(const TestHttpServer &) = delete;

  int port() const { return port_; }
  Scheme scheme() const { return scheme_; }
  // "http(s)://<host>:<port><path>".
  std::string url(const std::string &path = "/", const std::string &host = "127.0.0.1") const;

  // Answers for one path, in order; the last one repeats.
  void script(const std::string &path, std::vector<ScriptedReply> replies);
  // Computes the answer for one path (any method).
  void on(const std::string &path, Handler handler);
  // Paths without a script or handler answer this (default: 404 "not found").
  void setFallback(Handler handler);

  // Off: requests are not kept (a long-running stand-in keeps its own journal).
  void setRecording(bool on);
  // Requests seen, for one path or (empty) for all.
  int requestCount(const std::string &path = {}) const;
  std::vector<RecordedRequest> requests() const;
  // Distinct TCP connections that carried a request.
  int connectionCount() const;

  // Lets held answers go out.
  void releaseHeld();
  // Stops listening and ends held answers; the destructor does it too.
  void stop();

 private:
  ScriptedReply answer(const RecordedRequest &request);
  // heldSince: the release count when the request arrived, so a release
  // that comes while the answer is being made still lets it go.
  void serve(const void *request, const ScriptedReply &reply, void *response, unsigned heldSince);
  void streamBody(const ScriptedReply &reply, void *response);
  bool waitHeld(std::unique_lock<std::mutex> &lock, unsigned heldSince);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool recording_ = true;
  unsigned releaseGeneration_ = 0;
  std::map<std::string, std::vector<ScriptedReply>> scripts_;
  std::map<std::string, size_t> scriptPos_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::set<std::pair<std::string, int>> connections_;
};

}  // namespace quillon::testkit
