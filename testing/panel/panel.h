// The panel stand-in: the service's panel, its subscription downloads, pages
// and files, served on loopback bases over HTTP and HTTPS, with knobs for
// every failure the client must survive and a journal of every request.
//
//   quillon::panel::Panel panel;                       // empty model; Options{.demo = true} seeds the demo
//   const std::string a = panel.addBase("a");          // "http://127.0.0.1:<port>"
//   const std::string b = panel.addBase("b", Scheme::Https, "localhost");
//   panel.edit([](State &s) { s.addAccount("u@x.test", "password1"); });
//   panel.setKnobs("a", {.hang = true});               // or panel.addFault({...})
//   ... the client under test talks to a and b ...
//   EXPECT_EQ(panel.journal("auth/signin").size(), 1u);
//
// testing/panel/README.md describes the routes, answers, knobs, variants and
// the control endpoint. Every member is thread-safe.
#pragma once

#include "panel_state.h"
#include "test_http_server.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillon::panel {

using Scheme = testkit::TestHttpServer::Scheme;

// The state of one base. "API paths" are those under the prefix.
struct Knobs {
  bool down = false;          // the listener is closed: connections are refused
  bool hang = false;          // every request is held unanswered until this is lifted, then closed unanswered
  bool drop = false;          // every connection closes without an answer
  int delayMs = 0;            // every answer waits this long
  bool challenge = false;     // API paths answer 403 with an HTML challenge page
  bool cookieGate = false;    // API paths answer that page unless the cookie set by GET / comes along
  bool block = false;         // every path answers 403 with a block page ("Error 1020", "you have been blocked")
  int json5xx = 0;            // API paths answer this status with a JSON error
  std::string page = "normal";  // GET /: normal | block | stall (a resource that never loads)
  int dateSkewSeconds = 0;    // added to the Date header of every answer
};

// One rule for the requests it matches; the first matching rule with
// `times` left applies. Effects combine: a delay with a variant, a hang alone.
struct Fault {
  std::string base{};  // "" every base
  std::string route{};  // "" every request, "api" every API route, a route name, or a path prefix starting with "/"
  int times = -1;     // -1: every matching request; n: the next n
  int delayMs = 0;
  bool hang = false;
  bool drop = false;
  bool hold = false;  // the answer (own or scripted) waits for releaseHeld(), then goes out
  int status = 0;     // with a status, this answer replaces the route's own
  // With a status: the route acts first and only its answer is replaced, as
  // a proxy in front of the panel does that passed the request on and sent
  // back a page of its own (a payment completes all the same).
  bool forward = false;
  json body = nullptr;  // a string goes out as it is, any other value as JSON
  std::string contentType{};  // default: JSON for a JSON body, HTML for a string starting with "<", else plain text
  std::map<std::string, std::string> headers{};
  std::string variant{};  // a named answer variant of the route
  // The answer's body stops after this many bytes and the connection closes:
  // Content-Length announces the whole body, or with `chunked` the last chunk
  // never comes. The route acts first (a payment completes).
  json cutAt = nullptr;
  bool chunked = false;  // the body goes out in chunks, without a Content-Length
  // The scripted body is this many zero bytes (with `status`), in place of `body`.
  int64_t zeroBytes = 0;
  // The body (the route's own or scripted) repeated to this many bytes, made
  // as it goes out and never held whole (application/octet-stream, never
  // compressed), with its Content-Length (in chunks
  // without one with `chunked`); -1: it never ends (in chunks). Not with `gzip`.
  int64_t streamBytes = 0;
  // The body (the route's own or scripted) goes out gzip-compressed with
  // "Content-Encoding: gzip", whatever the request accepts; its content type
  // becomes application/octet-stream so the server compresses nothing again.
  bool gzip = false;
};

struct JournalEntry {
  uint64_t seq = 0;
  std::string base;
  std::string route;   // the route name (see the README), "" when none matched
  std::string method;
  std::string path;    // percent-decoded
  std::string query;   // as sent
  std::string target;  // as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, sorted by name
  std::string body;
  int status = 0;          // the answer's status; 0 when none went out
  std::string outcome;     // answered | dropped | held
  int64_t atMs = 0;        // wall clock, epoch milliseconds

  bool hasHeader(const std::string &lowerName) const;
  std::string header(const std::string &lowerName) const;  // the last one, "" when absent
  std::string param(const std::string &name) const;        // decoded query parameter, "" when absent
  bool hasParam(const std::string &name) const;
  std::vector<std::pair<std::string, std::string>> form() const;  // the body's form fields, decoded, in order
  std::string field(const std::string &name) const;
};

struct BaseInfo {
  std::string name;
  std::string url;  // scheme://host:port
  Scheme scheme = Scheme::Http;
  int port = 0;
};

class Panel {
 public:
  struct Options {
    bool demo = false;          // seed the demonstration content
    int threads = 16;           // answers in progress at once, per base
    size_t journalLimit = 0;    // keep at most this many entries (0: all)
  };

  Panel();
  explicit Panel(Options options);
  ~Panel();
  Panel(const Panel &) = delete;
  Panel &operator=(const Panel &) = delete;

  // A base listening on 127.0.0.1 at `port` (0: a free one); `host` is the
  // name its URL uses ("127.0.0.1" or "localhost"). HTTPS bases carry a
  // certificate of testkit::TestCa::shared() (caPem()). Answers its URL.
  std::string addBase(const std::string &name, Scheme scheme = Scheme::Http, const std::string &host = "127.0.0.1",
                      int port = 0);
  std::vector<BaseInfo> bases() const;
  std::string baseUrl(const std::string &name) const;
  // base URL + prefix + "/" + route
  std::string apiUrl(const std::string &base, const std::string &route) const;
  static std::string caPem();

  // Knobs of one base; "" sets every base.
  void setKnobs(const std::string &base, const Knobs &knobs);
  void updateKnobs(const std::string &base, const std::function<void(Knobs &)> &change);
  Knobs knobs(const std::string &base) const;
  void addFault(const Fault &fault);
  void clearFaults();
  std::vector<Fault> faults() const;
  // Lets every held answer and stalled body go: hung requests close without
  // an answer, answers held by a `hold` fault go out.
  void releaseHeld();
  void releaseHeld(const std::string &base);

  // The model, under the panel's lock.
  template <typename F>
  auto edit(F &&change) {
    std::lock_guard lock(mutex_);
    return change(state_);
  }
  State state() const;
  // Normalises like the app does not: one leading "/", no trailing one.
  void setPrefix(const std::string &prefix);
  // Adds an update image at `path` with its ETag and byte ranges; answers the ETag.
  std::string addUpdateImage(const std::string &path, const std::string &bytes);
  void addFile(const std::string &path, const StaticFile &file);

  // Conveniences over edit().
  std::string createAccount(const std::string &email, const std::string &password);  // answers a login token
  std::string token(const std::string &email);  // a new login token, as a sign-in would issue
  void revokeTokens(const std::string &email);
  void rotateKey(const std::string &email);
  void completeOrder(const std::string &tradeNo);  // as a payment that went through would
  std::string emailCode(const std::string &email) const;  // the last code sent to it, "" when none
  // Told of every e-mail code the panel "sends" (the program prints them).
  void onEmailCode(std::function<void(const std::string &email, const std::string &code)> sink);

  std::vector<JournalEntry> journal() const;
  std::vector<JournalEntry> journal(const std::string &route) const;  // of one route name
  void clearJournal();

  // The control endpoint on 127.0.0.1 (README: "Control endpoint"). Every
  // request must carry X-Panel-Key with `key` (a random one when empty).
  // Answers its URL.
  std::string startControl(int port = 0, const std::string &key = {});
  std::string controlKey() const;

 private:
  struct Base;
  struct Request;

  testkit::ScriptedReply handle(const std::string &baseName, const testkit::RecordedRequest &request);
  testkit::ScriptedReply answer(Base &base, Request &request,
                                const std::function<void(const std::string &, const std::string &)> &collect);
  testkit::ScriptedReply handleControl(const testkit::RecordedRequest &request);
  void startServer(Base &base);
  void record(JournalEntry entry);
  std::vector<std::unique_ptr<testkit::TestHttpServer>> applyKnobs(Base &base, const Knobs &knobs);

  Options options_;
  mutable std::mutex mutex_;
  State state_;
  std::map<std::string, std::unique_ptr<Base>> bases_;
  std::vector<Fault> faults_;
  std::vector<JournalEntry> journal_;
  uint64_t nextSeq_ = 1;
  std::function<void(const std::string &, const std::string &)> emailSink_;
  std::unique_ptr<testkit::TestHttpServer> control_;
  std::string controlKey_;
};

}  // namespace quillon::panel
