/*
 * Turns text verbs from the socket into HTTP calls on the kernel's control API and short text
 * replies. Verbs::Do picks the operation, a Backend such as Client builds the request and parses
 * the JSON, and CurlTransport carries it on a pooled libcurl handle. Failures travel upward as an
 * optional Failure, where an empty value means success, and Verbs reduces them to "fail", "{}",
 * "0,0" or a reason code. The latency verbs share a Tracker whose generation number, together with
 * OneBook or OneGen, decides whether a finished probe may still store its result.
 */
#include "desktop/helperverbs.h"

#include "base/json_out.h"
#include "base/text.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

namespace vesk::helperverbs {

using nlohmann::json;

// ---- transport ----

namespace {

// curl_global_init must run once before other libcurl use, so the transports share this flag.
std::once_flag curlInit;

struct Sink {
  std::string *body;
  size_t limit;
  bool firstLineOnly;
  bool stopped = false;  // we ended the read on purpose
};

// A return value other than the offered length makes libcurl abort with CURLE_WRITE_ERROR, and
// stopped tells Do that the abort was deliberate. With a limit of 8, 5 bytes held and 10 offered,
// take is 3, so 3 bytes are kept and the read ends.
size_t onData(char *p, size_t size, size_t n, void *user) {
  auto *s = static_cast<Sink *>(user);
  const size_t len = size * n;
  // The inner min keeps the subtraction from wrapping below zero, as both sides are unsigned.
  size_t take = std::min(len, s->limit - std::min(s->limit, s->body->size()));
  if (s->firstLineOnly) {
    const void *lf = std::memchr(p, '\n', take);
    if (lf != nullptr) {
      take = static_cast<size_t>(static_cast<const char *>(lf) - p) + 1;
      s->body->append(p, take);
      s->stopped = true;
      return 0;
    }
  }
  s->body->append(p, take);
  if (take < len) {
    s->stopped = true;
    return 0;
  }
  return len;
}

}  // namespace

CurlTransport::CurlTransport(std::string socketPath, size_t maxIdle, std::chrono::milliseconds idleFor)
    : sock_(std::move(socketPath)), maxIdle_(maxIdle), idleFor_(idleFor) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransport::~CurlTransport() {
  for (auto &[h, at] : idle_) curl_easy_cleanup(static_cast<CURL *>(h));
}

// Hands out the most recently used handle, whose connection is the likeliest to be still open. The
// caller owns it until it calls give or cleans it up.
void *CurlTransport::take() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<void *> stale;
  void *h = nullptr;
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      auto [cand, at] = idle_.back();
      idle_.pop_back();
      if (now - at > idleFor_) {
        stale.push_back(cand);
        continue;
      }
      h = cand;
      break;
    }
    // Whatever idled too long is closed now.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->second > idleFor_) {
        stale.push_back(it->first);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing a handle can touch the network, so it happens after the lock is released.
  for (void *s : stale) curl_easy_cleanup(static_cast<CURL *>(s));
  return h != nullptr ? h : curl_easy_init();
}

// Takes ownership in either case: the handle joins the pool with a fresh idle time, or is closed
// when the pool is full.
void CurlTransport::give(void *h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.emplace_back(h, std::chrono::steady_clock::now());
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL *>(h));
}

size_t CurlTransport::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

HttpResponse CurlTransport::Do(const HttpRequest &req, std::chrono::milliseconds timeout) {
  HttpResponse res;
  CURL *h = static_cast<CURL *>(take());
  if (h == nullptr) {
    res.transportError = "curl_easy_init failed";
    return res;
  }
  // The reset drops the options of the previous request but keeps the live connection, so every
  // option has to be set again below.
  curl_easy_reset(h);
  Sink sink{&res.body, static_cast<size_t>(req.maxBody > 0 ? req.maxBody : kDefaultMaxBody), req.firstLineOnly};
  curl_slist *headers = nullptr;
  for (const auto &hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for an
  // answer before the body.
  headers = curl_slist_append(headers, "Expect:");
  if (!sock_.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, sock_.c_str());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // An empty proxy string also overrides proxy settings from the environment, so control requests
  // go direct.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Without this libcurl may use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // One connection per handle makes the number of pooled handles also the bound on idle
  // connections.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  // The option counts whole seconds: 30000 ms gives 30, while 500 ms would divide to 0 and is
  // raised to 1.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<int64_t>(1, idleFor_.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (req.body) {
    // libcurl keeps only the pointer, so req.body has to stay unchanged until perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
  }
  // POSTFIELDS turns the request into a POST, and this replaces just the method word, which is how
  // PUT and PATCH carry a body.
  if (req.method != "GET" || req.body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // A status that did arrive wins over a later error: a timeout in the middle of a 200 body
  // returns 200 with the partial text, and the JSON parser then judges it.
  if (status == 0 && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
    // No answer at all; a failure while reading the body keeps what was read.
    res.transportError = std::string(curl_easy_strerror(rc == CURLE_OK ? CURLE_RECV_ERROR : rc));
    if (!sock_.empty()) res.transportError = "dial unix " + sock_ + ": " + res.transportError;
    res.body.clear();
    curl_easy_cleanup(h);
    return res;
  }
  res.status = status;
  // Only a transfer that ended normally goes back to the pool. A read stopped early leaves unread
  // data on its connection, so that handle is closed.
  if (rc == CURLE_OK) {
    give(h);
  } else {
    curl_easy_cleanup(h);
  }
  return res;
}

// ---- failures and escaping ----

Failure StatusError(const std::string &method, const std::string &path, long status, const std::string &body) {
  Failure f;
  f.type = Failure::Type::Status;
  f.method = method;
  f.path = path;
  // The numeric status stays beside the text because urltestOne tells 404 and 504 apart by it.
  f.status = status;
  f.body = TrimSpace(body);
  f.text = Fmt("控制 API %s %s 回 %d:%s", {method, path, std::to_string(status), f.body});
  return f;
}

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Percent-encodes byte by byte, so a UTF-8 character becomes several %XX groups. "a/b c" gives
// "a%2Fb%20c" as a segment and "a%2Fb+c" as a query value, where a literal plus becomes %2B.
std::string escape(const std::string &s, bool segment) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // strchr also matches the terminating zero of its list, so a zero byte needs the extra test to
    // be encoded as %00.
    if (unreserved(c) || (segment && std::strchr("$&+,:;=@", c) != nullptr && c != 0)) {
      out += static_cast<char>(c);
    } else if (!segment && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Failure decodeFailure(const std::string &text) {
  Failure f;
  f.type = Failure::Type::Decode;
  f.text = text;
  return f;
}

}  // namespace

std::string PathEscape(const std::string &s) { return escape(s, true); }
std::string QueryEscape(const std::string &s) { return escape(s, false); }

// ---- client ----

Fail Client::request(const std::string &method, const std::string &path, const std::optional<std::string> &body,
                     bool useLong, bool firstLineOnly, std::string *out) {
  // The endpoint is asked on every request, so a changed address or secret applies from the next
  // call.
  auto [base, secret] = Endpoint ? Endpoint() : std::pair<std::string, std::string>{};
  if (base.empty()) {
    Failure f;
    f.type = Failure::Type::NotRunning;
    f.text = kErrNotRunning;
    return f;
  }
  HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (!secret.empty()) req.headers.push_back("Authorization: Bearer " + secret);
  if (body) {
    req.headers.push_back("Content-Type: application/json");
    req.body = body;
  }
  req.maxBody = MaxBody > 0 ? MaxBody : kDefaultMaxBody;
  req.firstLineOnly = firstLineOnly;
  // A client without a Long doer uses Short for long requests too.
  std::shared_ptr<HttpDoer> doer = useLong && Long ? Long : Short;
  if (!doer) {
    // Created on first use and shared by all clients that have no doer: plain TCP, at most 4 idle
    // handles and 90 seconds per request.
    static auto fallback = std::make_shared<CurlClient>(
        std::make_shared<CurlTransport>("", 4, std::chrono::seconds(30)), std::chrono::seconds(90));
    doer = fallback;
  }
  HttpResponse r = doer->Do(req);
  // This has to come before the status test, because a request without an answer has status 0 and
  // would be reported as a Status failure.
  if (!r.transportError.empty()) {
    Failure f;
    f.type = Failure::Type::Transport;
    f.text = method + " \"" + req.url + "\": " + r.transportError;
    return f;
  }
  // Only 200 to 299 fills *out; for other codes the reply text moves into the failure and *out
  // stays as it was.
  if (r.status < 200 || r.status > 299) return StatusError(method, path, r.status, r.body);
  *out = std::move(r.body);
  return std::nullopt;
}

namespace {

// Integers of an object; an absent key leaves the value; anything else fails.
void readInt(const json &j, const char *key, int64_t *out) {
  auto it = j.find(key);
  // A JSON null counts as absent, so the caller's starting value survives.
  if (it == j.end() || it->is_null()) return;
  // A number such as 3.0 is not an integer here and fails. The callers catch the exception and
  // return a Decode failure.
  if (!it->is_number_integer()) throw std::runtime_error(std::string("json: cannot read ") + key + " as an integer");
  *out = it->get<int64_t>();
}
void readStr(const json &j, const char *key, std::string *out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::runtime_error(std::string("json: cannot read ") + key + " as a string");
  *out = it->get<std::string>();
}
json parseObject(const std::string &text) {
  json j = json::parse(text);
  // Without this test a reply such as [] would pass as an object with every key absent.
  if (!j.is_object()) throw std::runtime_error("json: not an object");
  return j;
}

}  // namespace

Fail Client::Traffic(int64_t *up, int64_t *down) {
  std::string body;
  if (Fail f = request("GET", "/traffic", std::nullopt, false, true, &body)) return f;
  // onData keeps the line feed it stops at, so it is cut here. A reply without one is used whole.
  const std::string first = TrimSpace(body.substr(0, body.find('\n')));
  try {
    json j = parseObject(first);
    // Both numbers are read into locals first, so a bad "down" does not leave the caller with only
    // "up" changed.
    int64_t u = 0, d = 0;
    readInt(j, "up", &u);
    readInt(j, "down", &d);
    *up = u;
    *down = d;
  } catch (const std::exception &e) {
    return decodeFailure(Fmt("控制 API /traffic 的回复看不懂:%w", {e.what()}));
  }
  return std::nullopt;
}

Fail Client::SwitchNode(const std::string &name) {
  std::string body;
  // The reply body is read but ignored; any 2xx status counts as a switch.
  return request("PUT", "/proxies/proxy", DumpSorted(json{{"name", name}}), false, false, &body);
}

Fail Client::SetMode(const std::string &mode) {
  std::string body;
  return request("PATCH", "/configs", DumpSorted(json{{"mode", mode}}), false, false, &body);
}

// Selects "auto" first and tries the DELETE only when the kernel answered that PUT with an error
// status. With no kernel or no connection a second request would fail alike, so the first failure
// is returned at once.
Fail Client::UnfixNode() {
  std::string body;
  Fail put = request("PUT", "/proxies/proxy", DumpSorted(json{{"name", "auto"}}), false, false, &body);
  if (!put || put->type != Failure::Type::Status) return put;
  if (!request("DELETE", "/proxies/proxy", std::nullopt, false, false, &body)) return std::nullopt;
  // When both requests fail, the caller sees the failure of the PUT.
  return put;
}

Fail Client::CurrentProxy(std::string *now, std::string *fixed) {
  auto get = [this](const std::string &name, std::string *n, std::string *fx) -> Fail {
    std::string body;
    if (Fail f = request("GET", "/proxies/" + PathEscape(name), std::nullopt, false, false, &body)) return f;
    try {
      json j = parseObject(body);
      readStr(j, "now", n);
      readStr(j, "fixed", fx);
    } catch (const std::exception &e) {
      return decodeFailure(Fmt("控制 API /proxies/%s 的回复看不懂:%w", {name, e.what()}));
    }
    return std::nullopt;
  };
  std::string n, fx;
  if (Fail f = get("proxy", &n, &fx)) return f;
  // "auto" is itself a group, so its own choice is looked up: proxy at "auto" and auto at "n1"
  // gives "n1" with auto's fixed value. If that lookup fails or names nothing, the first answer
  // stands and the call still succeeds.
  if (n == "auto") {
    std::string n2, fx2;
    if (!get("auto", &n2, &fx2) && !n2.empty()) {
      n = n2;
      fx = fx2;
    }
  }
  *now = n;
  *fixed = fx;
  return std::nullopt;
}

Fail Client::GroupMembers(std::vector<std::string> *names) {
  std::string body;
  if (Fail f = request("GET", "/group/proxy", std::nullopt, false, false, &body)) return f;
  try {
    json j = parseObject(body);
    // The list is emptied only after the reply parsed. A bad member later on leaves a partial
    // list, so use it only on success.
    names->clear();
    auto it = j.find("all");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("json: cannot read all as a list");
      for (const auto &v : *it) {
        if (!v.is_string()) throw std::runtime_error("json: cannot read a member as a string");
        std::string n = v.get<std::string>();
        if (!n.empty() && n != "auto") names->push_back(n);
      }
    }
  } catch (const std::exception &e) {
    return decodeFailure(Fmt("控制 API /group/%s 的回复看不懂:%w", {"proxy", e.what()}));
  }
  return std::nullopt;
}

Fail Client::ProbeDelay(const std::string &name, int64_t *ms) {
  std::string body;
  // The name is escaped so that a slash in it stays inside one path segment. The kernel gets its
  // own time limit in the query, and the request goes through Long, whose limit should exceed it.
  const std::string path = "/proxies/" + PathEscape(name) + "/delay?timeout=" + std::to_string(kProbeTimeoutMs) +
                           "&url=" + QueryEscape(kProbeURL);
  if (Fail f = request("GET", path, std::nullopt, true, false, &body)) return f;
  try {
    json j = parseObject(body);
    int64_t d = 0;
    readInt(j, "delay", &d);
    *ms = d;
  } catch (const std::exception &e) {
    return decodeFailure(Fmt("控制 API 测速回复看不懂:%w", {e.what()}));
  }
  return std::nullopt;
}

// ---- verb state ----

std::pair<int64_t, int64_t> RateSampler::Sample(int64_t up, int64_t down, TimePoint now) {
  // Treats the inputs as running totals and returns whole units per second since the previous
  // call. Going from 1000 to 3000 in 2 seconds gives 1000. The first call has no baseline and
  // gives 0.
  std::lock_guard lock(mu_);
  int64_t ru = 0, rd = 0;
  if (lastAt_ != TimePoint{}) {
    const double secs = std::chrono::duration<double>(now - lastAt_).count();
    if (secs > 0) {
      // A total that fell, as after a counter restart, gives 0 rather than a negative rate. Each
      // direction is judged alone.
      if (up > lastUp_) ru = static_cast<int64_t>(static_cast<double>(up - lastUp_) / secs);
      if (down > lastDown_) rd = static_cast<int64_t>(static_cast<double>(down - lastDown_) / secs);
    }
  }
  // The baseline moves on every call, even when the rate was 0, so counting resumes from the new
  // totals.
  lastUp_ = up;
  lastDown_ = down;
  lastAt_ = now;
  return {ru, rd};
}

// Marks every probe of the key with a sequence below upTo as cancelled: after Cancel(k, 5), 4 is
// cancelled and 5 is not. The bound only rises, so a late call with a smaller number revives
// nothing.
void OneCancelBook::Cancel(const std::string &key, int64_t upTo) {
  std::lock_guard lock(mu_);
  if (!upTo_.count(key)) order_.push_back(key);
  // Keys leave in the order they first came, and a repeated cancel does not renew a key's place. A
  // 17th key pushes out the first.
  while (order_.size() > kMaxCancelKeys) {
    upTo_.erase(order_.front());
    order_.erase(order_.begin());
  }
  auto it = upTo_.find(key);
  if (it == upTo_.end()) {
    // Evicted at once only when more than 16 keys were added in one call, which cannot happen.
    if (std::find(order_.begin(), order_.end(), key) != order_.end()) upTo_[key] = upTo;
  } else if (upTo > it->second) {
    it->second = upTo;
  }
}

// The caller must hold mu_; std::mutex cannot be locked twice by one thread.
bool OneCancelBook::cancelledLocked(const std::string &key, int64_t seq) {
  auto it = upTo_.find(key);
  return it != upTo_.end() && seq < it->second;
}

bool OneCancelBook::Cancelled(const std::string &key, int64_t seq) {
  std::lock_guard lock(mu_);
  return cancelledLocked(key, seq);
}

// The test and the store share one lock, so a cancel cannot land between them. The store callback
// must not call back into this book, or it would deadlock.
bool OneCancelBook::Commit(const std::string &key, int64_t seq, const std::function<bool()> &store) {
  std::lock_guard lock(mu_);
  if (cancelledLocked(key, seq)) return false;
  return store();
}

// ---- verbs ----

void Verbs::log(const std::string &line) const {
  if (Logf) Logf(line);
}

namespace {

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values, which UTF-8 bytes can
  // be.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Success gives {"delay":42} without a reason; a delay of -1 adds one, as in
// {"delay":-1,"reason":"TIMEOUT"}.
std::string probeJson(int64_t delay, const std::string &reason) {
  try {
    nlohmann::ordered_json j;
    j["delay"] = delay;
    if (delay == -1) j["reason"] = reason;
    return DumpOrdered(j);
  } catch (...) {
    return R"({"delay":-1,"reason":"FAILED"})";
  }
}

}  // namespace

// The bool is false only for an unknown verb. A known verb that failed still returns true, with
// the failure in its text.
std::pair<std::string, bool> Verbs::Do(const std::string &verb, const std::string &arg) {
  if (verb == "stats") return {stats(), true};
  if (verb == "delays") return {Lat->Load(), true};
  if (verb == "exitIP") return {"", true};
  if (verb == "setMode") {
    const std::string mode = lower(TrimSpace(arg));
    if (Fail f = backend->SetMode(mode)) {
      log(Fmt("切模式失败(%q):%v", {mode, f->text}));
      return {"fail", true};
    }
    return {"ok", true};
  }
  if (verb == "switchNode") {
    if (Fail f = backend->SwitchNode(arg)) {
      log(Fmt("切节点失败(%q):%v", {arg, f->text}));
      return {"fail", true};
    }
    return {"ok", true};
  }
  if (verb == "unfixNode") {
    if (Fail f = backend->UnfixNode()) {
      log(Fmt("取消固定节点失败:%v", {f->text}));
      return {"fail", true};
    }
    return {"ok", true};
  }
  if (verb == "currentProxy") {
    std::string now, fixed;
    if (backend->CurrentProxy(&now, &fixed)) return {"{}", true};
    try {
      return {DumpSorted(json{{"fixed", fixed}, {"now", now}}), true};
    } catch (...) {
      return {"{}", true};
    }
  }
  if (verb == "urltest") return {urltest(arg), true};
  if (verb == "urltestCancel") {
    // The new generation makes the running round stale, and also a single probe that read the old
    // one.
    Lat->Cancel();
    return {"ok", true};
  }
  if (verb == "urltestOne") return {urltestOne(arg), true};
  if (verb == "urltestOneCancel") {
    if (!OneKey.empty()) {
      // OneSeq acts as the exclusive bound here, so probes under the same key with smaller numbers
      // are cancelled.
      OneBook->Cancel(OneKey, OneSeq);
    } else {
      // Without a key there is no way to pick one probe, so the bump cancels all unkeyed probes
      // under way on this counter.
      OneGen->fetch_add(1);
    }
    return {"ok", true};
  }
  return {"", false};
}

std::string Verbs::stats() {
  int64_t up = 0, down = 0;
  // A failed read leaves the sampler alone, so the next good one averages over the whole gap.
  if (backend->Traffic(&up, &down)) return "0,0";
  auto [ru, rd] = Rate->Sample(up, down, Now ? Now() : std::chrono::steady_clock::now());
  return std::to_string(ru) + "," + std::to_string(rd);
}

std::string Verbs::urltest(const std::string &arg) {
  const auto priority = helperdelay::ParsePriorityNames(arg);
  auto [gen, started] = Lat->Begin(priority);
  // A round with the same priority list is already running, and the caller can follow that one.
  if (!started) return "ok";
  // The task may outlive this Verbs object, so it captures shared pointers and copies instead of
  // this.
  auto be = backend;
  auto lat = Lat;
  auto logf = Logf;
  std::function<void()> task = [be, lat, logf, priority, gen] {
    std::vector<std::string> members;
    if (Fail f = be->GroupMembers(&members)) {
      if (logf) logf(Fmt("测速拿不到节点列表:%v", {f->text}));
      // Each way out must end the round, or the tracker would go on reporting it as running.
      lat->End(gen);
      return;
    }
    std::vector<std::string> names;
    for (const auto &m : members) {
      if (!m.empty() && m != "auto") names.push_back(m);
    }
    lat->Run(helperdelay::PrioritizeMembers(names, priority), gen, [be](const std::string &name) -> int64_t {
      int64_t ms = -1;
      if (be->ProbeDelay(name, &ms)) return -1;
      return ms;
    });
    lat->End(gen);
  };
  const std::string name = "helper.urltest";
  if (Go) {
    Go(name, task);
  } else {
    try {
      // An exception leaving a detached thread would terminate the process, so both handlers log
      // it and end the round.
      std::thread([task, logf, name, lat, gen] {
        try {
          task();
        } catch (const std::exception &e) {
          if (logf) logf(Fmt("%s 异常: %v", {name, e.what()}));
          lat->End(gen);
        } catch (...) {
          if (logf) logf(Fmt("%s 异常: %v", {name, "unknown exception"}));
          lat->End(gen);
        }
      }).detach();
    } catch (const std::exception &e) {
      // Starting the thread itself can fail, and then no task exists to end the round.
      log(Fmt("%s 异常: %v", {name, e.what()}));
      Lat->End(gen);
    }
  }
  return "ok";
}

std::string Verbs::urltestOne(const std::string &arg) {
  const std::string name = TrimSpace(arg);
  if (name.empty() || name == "auto") return probeJson(-1, "NOT_FOUND");
  // Read before the probe, so a round begun or cancelled in the meantime makes Store refuse the
  // late result.
  const int64_t gen = Lat->Gen();
  const bool keyed = !OneKey.empty();
  int64_t oneGen0 = 0;
  if (keyed) {
    if (OneBook->Cancelled(OneKey, OneSeq)) return probeJson(-1, "CANCELLED");
  } else {
    oneGen0 = OneGen->load();
  }
  int64_t ms = -1;
  Fail f = backend->ProbeDelay(name, &ms);
  // Checked again before the failure is sorted, so a cancelled probe reports CANCELLED whatever
  // its outcome.
  if (keyed ? OneBook->Cancelled(OneKey, OneSeq) : OneGen->load() != oneGen0) return probeJson(-1, "CANCELLED");
  std::string reason;
  if (f || ms < 0) {
    // A kernel that is not running, a broken connection and a 404 return without storing, so an
    // earlier result stays.
    if (f && f->type == Failure::Type::NotRunning) return probeJson(-1, "NOT_RUNNING");
    if (f && f->type == Failure::Type::Transport) {
      log(Fmt("单条测速 %q 没连上内核控制口(按隧道没在跑处理,不写结果):%v", {name, f->text}));
      return probeJson(-1, "NOT_RUNNING");
    }
    if (f && f->type == Failure::Type::Status && f->status == 404) return probeJson(-1, "NOT_FOUND");
    reason = f && f->type == Failure::Type::Status && f->status == 504 ? "TIMEOUT" : "FAILED";
    if (f) log(Fmt("单条测速 %q 没测通:%v", {name, f->text}));
    // A timeout or other failure is stored as -1 and replaces the node's older delay.
    ms = -1;
  }
  const bool stored =
      keyed ? OneBook->Commit(OneKey, OneSeq, [&] { return Lat->Store(name, ms, gen); }) : Lat->Store(name, ms, gen);
  // Both a cancelled key and a stale generation end here.
  if (!stored) return probeJson(-1, "CANCELLED");
  return probeJson(ms, reason);
}

}  // namespace vesk::helperverbs
