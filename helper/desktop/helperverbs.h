#pragma once

// The client of the kernel's control API and the verbs the socket passes to
// it: traffic rates, node and mode switches, the latency tests.

#include "desktop/helperdelay.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::helperverbs {

inline constexpr int64_t kDefaultMaxBody = 8 << 20;
inline constexpr int kProbeTimeoutMs = 10000;
inline constexpr const char *kProbeURL = "http://cp.cloudflare.com/generate_204";
inline constexpr const char *kErrNotRunning = "隧道没在跑(控制 API 还没起来)";
inline constexpr size_t kMaxCancelKeys = 16;

// ---- transport ----

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  int64_t maxBody = kDefaultMaxBody;
  bool firstLineOnly = false;  // stop reading at the first line feed
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string transportError;  // not empty: no answer (socket missing, refused, limit passed)
};

class HttpDoer {
 public:
  virtual ~HttpDoer() = default;
  virtual HttpResponse Do(const HttpRequest &req) = 0;
};

// libcurl over one Unix socket (plain TCP when the socket path is empty),
// keeping at most maxIdle idle connections for up to idleFor.
class CurlTransport {
 public:
  CurlTransport(std::string socketPath, size_t maxIdle, std::chrono::milliseconds idleFor);
  ~CurlTransport();
  CurlTransport(const CurlTransport &) = delete;
  CurlTransport &operator=(const CurlTransport &) = delete;
  HttpResponse Do(const HttpRequest &req, std::chrono::milliseconds timeout);
  size_t IdleCount();

 private:
  void *take();
  void give(void *h);
  std::string sock_;
  size_t maxIdle_;
  std::chrono::milliseconds idleFor_;
  std::mutex mu_;
  std::vector<std::pair<void *, std::chrono::steady_clock::time_point>> idle_;
};

// One HTTP client: a transport and a total limit per request.
class CurlClient : public HttpDoer {
 public:
  CurlClient(std::shared_ptr<CurlTransport> t, std::chrono::milliseconds timeout)
      : t_(std::move(t)), timeout_(timeout) {}
  HttpResponse Do(const HttpRequest &req) override { return t_->Do(req, timeout_); }

 private:
  std::shared_ptr<CurlTransport> t_;
  std::chrono::milliseconds timeout_;
};

// ---- failures ----

struct Failure {
  enum class Type { NotRunning, Transport, Status, Decode };
  Type type = Type::Transport;
  std::string text;
  // For Status: the request and the reply.
  std::string method, path, body;
  long status = 0;
};
using Fail = std::optional<Failure>;

Failure StatusError(const std::string &method, const std::string &path, long status, const std::string &body);

// ---- the control operations ----

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Fail CurrentProxy(std::string *now, std::string *fixed) = 0;
  virtual Fail GroupMembers(std::vector<std::string> *names) = 0;
  virtual Fail ProbeDelay(const std::string &name, int64_t *ms) = 0;
  virtual Fail SetMode(const std::string &mode) = 0;
  virtual Fail SwitchNode(const std::string &name) = 0;
  virtual Fail Traffic(int64_t *up, int64_t *down) = 0;
  virtual Fail UnfixNode() = 0;
};

class Client : public Backend {
 public:
  // The base URL and the secret; an empty base URL means no kernel runs.
  std::function<std::pair<std::string, std::string>()> Endpoint;
  std::shared_ptr<HttpDoer> Short;
  std::shared_ptr<HttpDoer> Long;
  int64_t MaxBody = 0;

  Fail CurrentProxy(std::string *now, std::string *fixed) override;
  Fail GroupMembers(std::vector<std::string> *names) override;
  Fail ProbeDelay(const std::string &name, int64_t *ms) override;
  Fail SetMode(const std::string &mode) override;
  Fail SwitchNode(const std::string &name) override;
  Fail Traffic(int64_t *up, int64_t *down) override;
  Fail UnfixNode() override;

 private:
  Fail request(const std::string &method, const std::string &path, const std::optional<std::string> &body, bool useLong,
               bool firstLineOnly, std::string *out);
};

// A name as one path segment ("/" becomes %2F, a blank %20).
std::string PathEscape(const std::string &s);
// A query value (a blank becomes "+").
std::string QueryEscape(const std::string &s);

// ---- verb state ----

class RateSampler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::pair<int64_t, int64_t> Sample(int64_t up, int64_t down, TimePoint now);

 private:
  std::mutex mu_;
  int64_t lastUp_ = 0, lastDown_ = 0;
  TimePoint lastAt_{};
};

class OneCancelBook {
 public:
  void Cancel(const std::string &key, int64_t upTo);
  bool Cancelled(const std::string &key, int64_t seq);
  // Stores through `store` unless the probe is cancelled, holding the book's lock.
  bool Commit(const std::string &key, int64_t seq, const std::function<bool()> &store);

 private:
  bool cancelledLocked(const std::string &key, int64_t seq);
  std::mutex mu_;
  std::map<std::string, int64_t> upTo_;
  std::vector<std::string> order_;
};

// ---- the verbs ----

struct Verbs {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<RateSampler> Rate;
  std::shared_ptr<helperdelay::Tracker> Lat;
  std::shared_ptr<std::atomic<int64_t>> OneGen;
  std::shared_ptr<OneCancelBook> OneBook;
  std::string OneKey;
  int64_t OneSeq = 0;
  std::function<void(const std::string &name, std::function<void()> task)> Go;  // optional task starter
  std::function<void(const std::string &line)> Logf;
  std::function<RateSampler::TimePoint()> Now;  // optional clock

  // The verb's text, and whether the verb is known.
  std::pair<std::string, bool> Do(const std::string &verb, const std::string &arg);

 private:
  void log(const std::string &line) const;
  std::string stats();
  std::string urltest(const std::string &arg);
  std::string urltestOne(const std::string &arg);
};

}  // namespace vesk::helperverbs
