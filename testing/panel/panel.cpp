/*
 * Runs a scripted web service for tests. Each base is a listening server whose requests go to
 * Panel::handle, which sorts the path into a kind, picks at most one fault, lets knobs or that
 * fault decide the reply, and journals the outcome; answer() produces the ordinary reply from the
 * shared State. A second server takes control requests as JSON and maps them onto the same
 * operations. One non-recursive mutex guards model, bases, faults and journal, so a method that
 * locks it must not be called while it is held, and a server must be stopped after it is released.
 */
#include "panel.h"

#include "panel_crypto.h"
#include "panel_routes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include <zlib.h>

namespace quillon::panel {

using detail::Reply;

namespace {

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// IMF-fixdate, whatever the process's locale.
std::string httpDate(int64_t skewSeconds) {
  // Indexed by tm_wday, which counts from Sunday as 0; tm_mon below likewise counts from January
  // as 0.
  static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time(nullptr) + skewSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The finished date has 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT", so it fits with
  // its terminator.
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// Gives exactly one leading slash and strips trailing ones: "api/v1//" becomes "/api/v1". Callers
// append their own "/" after the prefix, so one left at the end would double it. Slashes inside
// the prefix stay.
std::string normalisedPrefix(std::string prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(prefix.begin());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return "/" + prefix;
}

// Looks for a whole name=value pair in a Cookie header, so a longer value that merely starts with
// the wanted one does not match. In "a=1; b=2" the parts compared are "a=1" and "b=2".
bool cookieHas(const std::string &cookies, const std::string &pair) {
  size_t pos = 0;
  // pos ends one past the size once the last part has been read, which stops the loop; an empty
  // header still gets one pass, over an empty part.
  while (pos <= cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(pos, end - pos);
    // For an empty or all-blank part the search gives npos, and erasing that many characters
    // leaves an empty string.
    part.erase(0, part.find_first_not_of(' '));
    if (part == pair) return true;
    pos = end + 1;
  }
  return false;
}

// The gzip form of `bytes` (zlib's own stream, best compression).
std::string gzipped(const std::string &bytes) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
  // wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("panel stand-in: deflateInit2 failed");
  // deflateBound is the worst-case size for this stream, so the single Z_FINISH call below has
  // room to complete without a loop. It has to come after deflateInit2, whose settings it reads.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Frees the stream before the result is checked, so the throw below does not leak it.
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("panel stand-in: deflate failed");
  return out;
}

// Builds the answer a fault prescribes. The body comes from zeroBytes if positive, else from a
// string as it stands, else from any other JSON value dumped as text; null leaves it empty.
Reply scripted(const Fault &f) {
  Reply r;
  r.status = f.status;
  r.rangesAsIs = true;
  if (f.zeroBytes > 0) r.body.assign(static_cast<size_t>(f.zeroBytes), '\0');
  else if (f.body.is_string()) r.body = f.body.get<std::string>();
  else if (!f.body.is_null()) r.body = f.body.dump();
  // An explicit type wins, then JSON for a body that is neither string nor null. Otherwise the
  // first non-blank character decides: "\n <p>" goes out as HTML, while "busy" keeps Reply's
  // default type.
  if (!f.contentType.empty()) r.contentType = f.contentType;
  else if (!f.body.is_string() && !f.body.is_null()) r.contentType = "application/json";
  else if (r.body.find_first_not_of(" \t\r\n") != std::string::npos &&
           r.body[r.body.find_first_not_of(" \t\r\n")] == '<')
    r.contentType = "text/html; charset=utf-8";
  for (const auto &[name, value] : f.headers) r.headers.emplace_back(name, value);
  return r;
}

}  // namespace

// Entries stay in bases_ for the panel's lifetime, even while their server is gone, so knobs and
// URL survive a period of being down.
struct Panel::Base {
  std::string name;
  Scheme scheme = Scheme::Http;
  std::string host;
  // 0 asks for a free port; startServer() then stores the real one, which later restarts reuse.
  int port = 0;
  // Null while the `down` knob is set.
  std::unique_ptr<testkit::TestHttpServer> server;
  Knobs knobs;
  std::string gateCookie;  // what GET / sets in cookie-gated mode
};

// What handle() has worked out about one request before answer() runs. For kind "api" the route is
// the path after the prefix; for "none" it stays empty; for the other kinds it equals the kind.
struct Panel::Request {
  detail::ApiRequest api;
  std::string kind;  // api | sub | pay | page | stall | file | none
  // Points into state_.files, so it holds only as long as the lock does.
  const StaticFile *file = nullptr;
};

// Names are compared exactly, so pass them in lower case, as they are stored.
bool JournalEntry::hasHeader(const std::string &lowerName) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return h.first == lowerName; });
}

std::string JournalEntry::header(const std::string &lowerName) const {
  std::string value;
  for (const auto &[k, v] : headers)
    if (k == lowerName) value = v;
  return value;
}

std::string JournalEntry::param(const std::string &name) const {
  return detail::valueOf(detail::parsePairs(query), name);
}
bool JournalEntry::hasParam(const std::string &name) const { return detail::has(detail::parsePairs(query), name); }
// Parses the body whatever the method or content type, unlike handle(), which fills the form only
// for a urlencoded POST.
std::vector<std::pair<std::string, std::string>> JournalEntry::form() const { return detail::parsePairs(body); }
std::string JournalEntry::field(const std::string &name) const { return detail::valueOf(form(), name); }

Panel::Panel() : Panel(Options{}) {}

Panel::Panel(Options options) : options_(options) {
  // Drawn afresh for each panel; a state PATCH on the control endpoint carries it over unchanged.
  state_.powSecret = crypto::randomBytes(32);
  if (options_.demo) seedDemo(state_);
}

// The handlers capture `this`, so the servers must stop while the members still exist. Only the
// servers are moved out of the map: a handler still waiting for the lock can then find its base
// entry and finish.
Panel::~Panel() {
  std::vector<std::unique_ptr<testkit::TestHttpServer>> servers;
  {
    std::lock_guard lock(mutex_);
    for (auto &[name, base] : bases_)
      if (base->server) servers.push_back(std::move(base->server));
    if (control_) servers.push_back(std::move(control_));
  }
  servers.clear();  // stops them: their handlers need the lock
}

std::string Panel::caPem() { return testkit::TestCa::shared().pem(); }

// Called with the lock held, both for a new base and when `down` is lifted.
void Panel::startServer(Base &base) {
  auto server = std::make_unique<testkit::TestHttpServer>(base.scheme, nullptr, base.port, options_.threads);
  server->setRecording(false);
  const std::string name = base.name;
  // The handler keeps the base's name, not a pointer, and handle() looks it up again. A request
  // that comes in before addBase() has stored the entry waits there for the lock.
  server->setFallback([this, name](const testkit::RecordedRequest &r) { return handle(name, r); });
  // With port 0 the server chose one; keeping it lets a base that was down come back under the URL
  // clients already have.
  base.port = server->port();
  base.server = std::move(server);
}

std::string Panel::addBase(const std::string &name, Scheme scheme, const std::string &host, int port) {
  std::lock_guard lock(mutex_);
  if (name.empty() || bases_.count(name)) throw std::invalid_argument("panel: base name empty or taken: " + name);
  auto base = std::make_unique<Base>();
  base->name = name;
  base->scheme = scheme;
  base->host = host;
  base->port = port;
  // Each base has its own value, so a cookie obtained from one does not open the gate of another.
  base->gateCookie = crypto::randomAlnum(24);
  // Started before it goes into the map, so a failure to listen leaves no half-made base behind.
  startServer(*base);
  // Moving the unique_ptr below leaves the object where it is, so this reference stays good when
  // `base` itself is null.
  Base &b = *base;
  bases_[name] = std::move(base);
  return std::string(scheme == Scheme::Https ? "https" : "http") + "://" + b.host + ":" + std::to_string(b.port);
}

std::vector<BaseInfo> Panel::bases() const {
  std::lock_guard lock(mutex_);
  std::vector<BaseInfo> out;
  for (const auto &[name, b] : bases_)
    out.push_back(
        {name,
         std::string(b->scheme == Scheme::Https ? "https" : "http") + "://" + b->host + ":" + std::to_string(b->port),
         b->scheme, b->port});
  return out;
}

// Locks through bases(), so it must not be called with the lock held.
std::string Panel::baseUrl(const std::string &name) const {
  for (const BaseInfo &b : bases())
    if (b.name == name) return b.url;
  throw std::invalid_argument("panel: no base " + name);
}

std::string Panel::apiUrl(const std::string &base, const std::string &route) const {
  std::string prefix;
  {
    // The lock covers just this read and is gone before baseUrl() takes it again; holding it
    // across both would deadlock.
    std::lock_guard lock(mutex_);
    prefix = state_.prefix;
  }
  return baseUrl(base) + prefix + "/" + route;
}

// Stores the knobs and brings the server into line with them. The caller holds the lock and
// receives any server to be stopped, which it must destroy after unlocking.
std::vector<std::unique_ptr<testkit::TestHttpServer>> Panel::applyKnobs(Base &base, const Knobs &knobs) {
  std::vector<std::unique_ptr<testkit::TestHttpServer>> retired;
  // The old values are needed to see a change: held requests are let go when `hang` or the stalled
  // page goes from on to off, not each time knobs are set.
  const Knobs old = base.knobs;
  base.knobs = knobs;
  if (knobs.down && base.server) {
    retired.push_back(std::move(base.server));
  } else if (!knobs.down && !base.server) {
    startServer(base);
  } else if (base.server && ((old.hang && !knobs.hang) || (old.page == "stall" && knobs.page != "stall"))) {
    base.server->releaseHeld();
  }
  return retired;
}

void Panel::setKnobs(const std::string &base, const Knobs &knobs) {
  updateKnobs(base, [&](Knobs &k) { k = knobs; });
}

// Runs `change` once for each chosen base, under the lock, so the callback must not call back into
// the panel.
void Panel::updateKnobs(const std::string &base, const std::function<void(Knobs &)> &change) {
  // Declared outside the locked block so that, even if `change` throws, the lock is released
  // before these servers are destroyed.
  std::vector<std::unique_ptr<testkit::TestHttpServer>> retired;
  {
    std::lock_guard lock(mutex_);
    if (!base.empty() && !bases_.count(base)) throw std::invalid_argument("panel: no base " + base);
    for (auto &[name, b] : bases_) {
      if (!base.empty() && name != base) continue;
      // The callback works on a copy, so a throw leaves this base's knobs as they were.
      Knobs k = b->knobs;
      change(k);
      for (auto &s : applyKnobs(*b, k)) retired.push_back(std::move(s));
    }
  }
  retired.clear();  // a stopping server waits for its handlers, which need the lock
}

Knobs Panel::knobs(const std::string &base) const {
  std::lock_guard lock(mutex_);
  const auto it = bases_.find(base);
  if (it == bases_.end()) throw std::invalid_argument("panel: no base " + base);
  return it->second->knobs;
}

// Order counts: handle() takes the first rule that matches, so an earlier broad rule hides a later
// narrow one until its times run out.
void Panel::addFault(const Fault &fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

// Also frees what is being held, since removing a `hang` rule does not by itself finish the
// requests it caught. Requests held by a knob go too.
void Panel::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  for (auto &[name, b] : bases_)
    if (b->server) b->server->releaseHeld();
}

// Used-up rules stay in the list with times at 0 until clearFaults().
std::vector<Fault> Panel::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void Panel::releaseHeld() {
  std::lock_guard lock(mutex_);
  for (auto &[name, b] : bases_)
    if (b->server) b->server->releaseHeld();
}

void Panel::releaseHeld(const std::string &base) {
  std::lock_guard lock(mutex_);
  const auto it = bases_.find(base);
  if (it == bases_.end()) throw std::invalid_argument("panel: no base " + base);
  if (it->second->server) it->second->server->releaseHeld();
}

State Panel::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Panel::setPrefix(const std::string &prefix) {
  std::lock_guard lock(mutex_);
  state_.prefix = normalisedPrefix(prefix);
}

std::string Panel::addUpdateImage(const std::string &path, const std::string &bytes) {
  StaticFile f;
  f.body = bytes;
  f.contentType = "application/x-apple-diskimage";
  // "auto" is a marker that fileInfo() replaces with imageEtag() of the body, the same value
  // returned below.
  f.etag = "auto";
  f.ranges = true;
  addFile(path, f);
  return detail::imageEtag(bytes);
}

// Replaces a file already at that path. The path is compared whole with the request's, so it needs
// its leading "/". Files are looked up before the other routes, so one placed at an API path takes
// its place.
void Panel::addFile(const std::string &path, const StaticFile &file) {
  std::lock_guard lock(mutex_);
  state_.files[path] = file;
}

std::string Panel::createAccount(const std::string &email, const std::string &password) {
  std::lock_guard lock(mutex_);
  if (state_.account(email) != nullptr) throw std::invalid_argument("panel: account exists: " + email);
  return state_.issueToken(state_.addAccount(email, password));
}

std::string Panel::token(const std::string &email) {
  std::lock_guard lock(mutex_);
  Account *a = state_.account(email);
  if (a == nullptr) throw std::invalid_argument("panel: no account " + email);
  return state_.issueToken(*a);
}

// An unknown address is ignored here, as in rotateKey(), and an unknown order in completeOrder(),
// whereas token() throws.
void Panel::revokeTokens(const std::string &email) {
  std::lock_guard lock(mutex_);
  if (Account *a = state_.account(email)) a->tokens.clear();
}

void Panel::rotateKey(const std::string &email) {
  std::lock_guard lock(mutex_);
  if (Account *a = state_.account(email)) state_.rotateKey(*a);
}

void Panel::completeOrder(const std::string &tradeNo) {
  std::lock_guard lock(mutex_);
  if (Order *o = state_.order(tradeNo)) state_.completeOrder(*o);
}

std::string Panel::emailCode(const std::string &email) const {
  std::lock_guard lock(mutex_);
  // Codes are looked up by the lower-case address, so the caller's spelling may differ in case.
  const auto it = state_.emailCodes.find(lower(email));
  return it == state_.emailCodes.end() ? std::string() : it->second.code;
}

// Replaces the earlier sink; an empty function turns it off. It is called without the lock, so it
// may use the panel.
void Panel::onEmailCode(std::function<void(const std::string &, const std::string &)> sink) {
  std::lock_guard lock(mutex_);
  emailSink_ = std::move(sink);
}

std::vector<JournalEntry> Panel::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::vector<JournalEntry> Panel::journal(const std::string &route) const {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  for (const JournalEntry &e : journal_)
    if (e.route == route) out.push_back(e);
  return out;
}

// Sequence numbers carry on after a clear, so a reader polling the control endpoint with `since`
// misses nothing and sees no number twice.
void Panel::clearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

// The caller holds the lock. Over the limit the oldest entries go first: with a limit of 3, the
// fourth entry leaves numbers 2, 3 and 4.
void Panel::record(JournalEntry entry) {
  entry.seq = nextSeq_++;
  journal_.push_back(std::move(entry));
  if (options_.journalLimit > 0 && journal_.size() > options_.journalLimit)
    journal_.erase(journal_.begin(), journal_.begin() + static_cast<long>(journal_.size() - options_.journalLimit));
}

// Decides one request from lookup to journal under a single lock, so the model changes one request
// at a time and the journal follows that order. Delays and holds are just marked on the reply, so
// nothing waits here with the lock held.
testkit::ScriptedReply Panel::handle(const std::string &baseName, const testkit::RecordedRequest &raw) {
  // E-mail codes gather here and reach the sink after the lock is released.
  std::vector<std::pair<std::string, std::string>> codes;
  std::function<void(const std::string &, const std::string &)> sink;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    const auto it = bases_.find(baseName);
    if (it == bases_.end()) {
      reply.drop = true;
      return reply;
    }
    Base &base = *it->second;
    Request req{detail::ApiRequest{raw, {}, {}, {}, detail::parsePairs(raw.query), {}}, "none", nullptr};
    req.api.baseUrl = std::string(base.scheme == Scheme::Https ? "https" : "http") + "://" + base.host + ":" +
                      std::to_string(base.port);
    const std::string &path = raw.path;
    const std::string api = state_.prefix + "/";
    // A file with an empty `bases` list is served on every base. This test comes first, so a file
    // wins over each route below.
    if (const auto f = state_.files.find(path);
        f != state_.files.end() && (f->second.bases.empty() || std::find(f->second.bases.begin(), f->second.bases.end(),
                                                                         baseName) != f->second.bases.end())) {
      req.kind = req.api.route = "file";
      req.file = &f->second;
    } else if (path == "/") {
      req.kind = req.api.route = "page";
    } else if (path.rfind(api, 0) == 0) {
      req.kind = "api";
      // With the prefix "/api/v1", the path "/api/v1/auth/signin" gives the route "auth/signin".
      req.api.route = path.substr(api.size());
    } else if (path.rfind("/s/", 0) == 0 || path == "/sub") {
      req.kind = req.api.route = "sub";
    } else if (path.rfind("/pay/", 0) == 0) {
      req.kind = req.api.route = "pay";
    } else if (path == "/__stall") {
      req.kind = req.api.route = "stall";
    }
    // Tests for a match at the start, so a trailing "; charset=utf-8" is accepted. Other requests
    // leave the form empty.
    if (raw.method == "POST" && raw.header("content-type").find("application/x-www-form-urlencoded") == 0)
      req.api.form = detail::parsePairs(raw.body);

    // The first fault with times left that matches this base and route.
    const Fault *fault = nullptr;
    Fault taken;
    for (Fault &f : faults_) {
      // 0 means used up; negative counts pass here and are not lowered below, so they last until
      // cleared.
      if (f.times == 0 || (!f.base.empty() && f.base != baseName)) continue;
      // A route may be empty for any request, an exact name, "api" for any path under the prefix,
      // or a path prefix such as "/pay/".
      const bool matches = f.route.empty() || f.route == req.api.route || (f.route == "api" && req.kind == "api") ||
                           (f.route.front() == '/' && path.rfind(f.route, 0) == 0);
      if (!matches) continue;
      // Counted on the match itself, even when the base's drop or hang knob goes on to decide the
      // answer.
      if (f.times > 0) --f.times;
      taken = f;
      fault = &taken;
      // Two rules do not combine on one request; the next one gets its turn once this one has run
      // out.
      break;
    }
    if (fault != nullptr) req.api.variant = fault->variant;

    const Knobs &k = base.knobs;
    // The order is the precedence: the base's drop, its hang, the fault's hang or drop, a scripted
    // answer, then the route. The block, challenge and json5xx knobs live in answer(), so a
    // scripted answer without `forward` overrides them.
    if (k.drop) {
      reply.drop = true;
    } else if (k.hang) {
      // Both flags together mean held until released and then closed without an answer; hold alone
      // lets the answer go out on release.
      reply.hold = reply.drop = true;
    } else if (fault != nullptr && (fault->hang || fault->drop)) {
      reply.hold = fault->hang;
      reply.drop = true;
    } else if (fault != nullptr && fault->status > 0 && !fault->forward) {
      // The route does not run, so the model stays as it was.
      reply = scripted(*fault);
    } else {
      sink = emailSink_;
      try {
        // The callback only collects: calling the sink from here would run it under the lock.
        reply = answer(base, req, [&codes](const std::string &email, const std::string &code) {
          codes.emplace_back(email, code);
        });
      } catch (const std::exception &e) {
        // A model a test filled with values of the wrong kind: say so instead of a bare 500.
        reply = detail::jsonReply(500, nlohmann::ordered_json{{"message", std::string("panel stand-in: ") + e.what()}});
      }
      // This is the `forward` case: the route has already changed the model, and just its answer
      // is swapped.
      if (fault != nullptr && fault->status > 0) reply = scripted(*fault);
    }
    // Skipped for a dropped reply, where hold would turn an immediate close into a hang.
    if (fault != nullptr && fault->hold && !reply.drop) reply.hold = true;
    if (fault != nullptr && !reply.drop) {
      // cutAt is JSON so that null can mean no cut while 0 cuts before the first byte. Negative
      // and non-integer values are ignored.
      if (fault->cutAt.is_number_integer() && fault->cutAt.get<int64_t>() >= 0)
        reply.bodyCutAt = static_cast<size_t>(fault->cutAt.get<int64_t>());
      reply.chunked = fault->chunked;
      if (fault->streamBytes != 0) reply.streamBytes = fault->streamBytes;
      if (fault->gzip) {
        reply.body = gzipped(reply.body);
        reply.contentType = "application/octet-stream";
        reply.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    // Delays add up: 200 ms from the knob and 300 ms from the fault make 500 ms, on top of any the
    // route set.
    reply.delay += std::chrono::milliseconds(k.delayMs + (fault != nullptr ? fault->delayMs : 0));
    reply.rangesAsIs = true;
    reply.headers.emplace_back("Date", httpDate(k.dateSkewSeconds));

    JournalEntry e;
    e.base = baseName;
    e.route = req.api.route;
    e.method = raw.method;
    e.path = raw.path;
    e.query = raw.query;
    e.target = raw.target;
    for (const auto &[name, value] : raw.headers)  // the server library adds the socket's ends as headers
      if (name != "remote_addr" && name != "remote_port" && name != "local_addr" && name != "local_port")
        e.headers.emplace_back(name, value);
    e.body = raw.body;
    // A request that hangs is both hold and drop, so it is journalled as "held" with status 0. An
    // answer waiting under a `hold` fault is "held" too, but with its real status.
    e.status = reply.drop ? 0 : reply.status;
    e.outcome = reply.hold ? "held" : reply.drop ? "dropped" : "answered";
    e.atMs = wallMs();
    // Written before the reply goes out, so a test can see a held or delayed request in the
    // journal while it is still waiting.
    record(std::move(e));
  }
  // The sink hears of a code before the client gets its answer.
  if (sink)
    for (const auto &[email, code] : codes) sink(email, code);
  return reply;
}

// Runs under handle()'s lock, so it works on state_ directly and must not call the panel's locking
// methods.
testkit::ScriptedReply Panel::answer(Base &base, Request &req,
                                     const std::function<void(const std::string &, const std::string &)> &collect) {
  const Knobs &k = base.knobs;
  // Comes before the kinds are told apart, so it covers files, subscriptions and pay pages as
  // well.
  if (k.block) return detail::htmlReply(403, detail::blockPage());
  if (req.kind == "page") {
    if (k.page == "block") return detail::htmlReply(403, detail::blockPage());
    // The stalling page itself arrives at once; its image points at /__stall, which is held below,
    // so the page does not finish loading.
    Reply r = detail::htmlReply(200, k.page == "stall"
                                         ? "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quillon Panel"
                                           "</title></head><body><h1>Quillon Panel</h1><img src=\"/__stall\" "
                                           "alt=\"\"></body></html>"
                                         : detail::rootPage("Quillon Panel"));
    // The gate is passed by fetching "/" and sending this cookie along with API requests. A
    // blocked page returns earlier and hands out no cookie.
    if (k.cookieGate)
      r.headers.emplace_back("Set-Cookie", "ql_gate=" + base.gateCookie + "; Path=/; HttpOnly; SameSite=Lax");
    return r;
  }
  if (req.kind == "api") {
    // Applies to API paths alone; subscriptions, pay pages and files are served without the
    // cookie. The challenge wins over json5xx, and neither reaches the model.
    if (k.challenge || (k.cookieGate && !cookieHas(req.api.header("cookie"), "ql_gate=" + base.gateCookie)))
      return detail::htmlReply(403, detail::challengePage());
    if (k.json5xx > 0)
      return detail::jsonReply(k.json5xx, nlohmann::ordered_json{{"message", "服务器开小差了,请稍后再试"}});
    return detail::answerApi(state_, req.api, collect);
  }
  if (req.kind == "sub") return detail::answerSubscription(state_, req.api);
  if (req.kind == "pay") return detail::answerPayPage(state_, req.api);
  if (req.kind == "file") return detail::answerFile(*req.file, req.api);
  if (req.kind == "stall") {
    Reply r;
    r.hold = r.drop = true;
    return r;
  }
  return detail::htmlReply(404, "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>");
}

// --- the control endpoint ----------------------------------------------------------------------------------

#define PANEL_JSON(Type, ...)                                                               \
  void to_json(json &j, const Type &v) {                                                    \
    const Type &nlohmann_json_t = v;                                                        \
    json &nlohmann_json_j = j;                                                              \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))                \
  }                                                                                         \
  void from_json(const json &j, Type &v) {                                                  \
    Type &nlohmann_json_t = v;                                                              \
    const json &nlohmann_json_j = j;                                                        \
    const Type nlohmann_json_default_obj{};                                                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_FROM_WITH_DEFAULT, __VA_ARGS__)) \
  }

// Fields missing from the JSON take the type's defaults, so {"times": 1} is a complete Fault. That
// is also why a PATCH must merge into the current values first: converting {"hang": true} alone
// would reset the other knobs. A new field has to be listed here to pass through the control
// endpoint.
PANEL_JSON(Knobs, down, hang, drop, delayMs, challenge, cookieGate, block, json5xx, page, dateSkewSeconds)
PANEL_JSON(Fault, base, route, times, delayMs, hang, drop, hold, status, forward, body, contentType, headers, variant,
           cutAt, chunked, zeroBytes, streamBytes, gzip)

#undef PANEL_JSON

namespace {

json entryJson(const JournalEntry &e) {
  json headers = json::array();
  // Pairs in an array keep repeated names and their order, which a JSON object would lose.
  for (const auto &[k, v] : e.headers) headers.push_back({k, v});
  return {{"seq", e.seq},   {"base", e.base},     {"route", e.route},     {"method", e.method},
          {"path", e.path}, {"query", e.query},   {"target", e.target},   {"headers", headers},
          {"body", e.body}, {"status", e.status}, {"outcome", e.outcome}, {"atMs", e.atMs}};
}

Reply controlReply(int status, const json &body) {
  Reply r;
  r.status = status;
  r.body = body.dump(2);
  r.contentType = "application/json";
  return r;
}

Reply controlError(int status, const std::string &message) { return controlReply(status, {{"error", message}}); }

// "/accounts/a@b/token" -> {"accounts", "a@b", "token"}
std::vector<std::string> segments(const std::string &path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    // Empty pieces are dropped, so doubled or trailing slashes do not shift the segments.
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Describes a file without its contents, giving the size instead, and shows the computed ETag
// where "auto" is stored.
json fileInfo(const std::string &path, const StaticFile &f) {
  json j = f;
  j.erase("body");
  j["path"] = path;
  j["size"] = f.body.size();
  if (f.etag == "auto") j["etag"] = detail::imageEtag(f.body);
  return j;
}

}  // namespace

// One control server per panel; a second call throws. With an empty key a random one is made,
// which controlKey() returns.
std::string Panel::startControl(int port, const std::string &key) {
  std::lock_guard lock(mutex_);
  if (control_) throw std::logic_error("panel: the control endpoint runs already");
  controlKey_ = key.empty() ? crypto::randomAlnum(32) : key;
  control_ = std::make_unique<testkit::TestHttpServer>(Scheme::Http, nullptr, port, 4);
  control_->setRecording(false);
  control_->setFallback([this](const testkit::RecordedRequest &r) { return handleControl(r); });
  return "http://127.0.0.1:" + std::to_string(control_->port());
}

std::string Panel::controlKey() const {
  std::lock_guard lock(mutex_);
  return controlKey_;
}

// Takes no lock of its own. Each branch either calls public methods, which lock for themselves, or
// locks mutex_ and works on state_; doing both in one scope would deadlock.
testkit::ScriptedReply Panel::handleControl(const testkit::RecordedRequest &r) {
  if (r.header("x-panel-key") != controlKey()) return controlError(401, "X-Panel-Key missing or wrong");
  const std::vector<std::string> seg = segments(r.path);
  const std::string &m = r.method;
  const auto has = [&](size_t n, const char *first) { return seg.size() == n && seg[0] == first; };
  json body;
  if (!r.body.empty()) {
    // These arguments make bad JSON come back as a discarded value instead of an exception. An
    // empty body skips this and stays null.
    body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return controlError(400, "the body is not JSON");
  }
  try {
    if (has(1, "bases") && m == "GET") {
      json out = json::array();
      for (const BaseInfo &b : bases())
        out.push_back({{"name", b.name},
                       {"url", b.url},
                       {"port", b.port},
                       {"scheme", b.scheme == Scheme::Https ? "https" : "http"}});
      return controlReply(200, out);
    }
    if (has(1, "state") && m == "GET") return controlReply(200, json(state()));
    if (has(1, "state") && m == "PATCH") {
      std::lock_guard lock(mutex_);
      json j = state_;
      // JSON merge patch: objects merge key by key, null removes a key, and arrays are replaced
      // whole.
      j.merge_patch(body);
      // Converted into a separate object first, so a value of the wrong kind throws while the live
      // model is still intact.
      State next = j.get<State>();
      // Files, the secret and the used challenges come from the live model, so a patch cannot
      // alter them.
      next.files = std::move(state_.files);
      next.powSecret = state_.powSecret;
      next.usedChallenges = std::move(state_.usedChallenges);
      // handle() builds the API path from the prefix, so a patched one needs the same form
      // setPrefix() gives.
      next.prefix = normalisedPrefix(next.prefix);
      state_ = std::move(next);
      return controlReply(200, json(state_));
    }
    if (has(1, "accounts") && m == "POST") {
      const std::string email = body.value("email", ""), password = body.value("password", "");
      if (email.empty() || password.empty()) return controlError(400, "email and password are needed");
      std::lock_guard lock(mutex_);
      if (state_.account(email) != nullptr) return controlError(409, "the account exists");
      Account &a = state_.addAccount(email, password);
      // Lays the rest of the body over the new account, so one request can create it with other
      // fields already set.
      json j = a;
      j.merge_patch(body);
      a = j.get<Account>();
      return controlReply(200, json(a));
    }
    if (seg.size() >= 2 && seg[0] == "accounts") {
      std::lock_guard lock(mutex_);
      Account *a = state_.account(seg[1]);
      if (a == nullptr) return controlError(404, "no account " + seg[1]);
      if (seg.size() == 2 && m == "GET") return controlReply(200, json(*a));
      if (seg.size() == 2 && m == "PATCH") {
        json j = *a;
        j.merge_patch(body);
        *a = j.get<Account>();
        return controlReply(200, json(*a));
      }
      if (seg.size() == 3 && m == "POST" && seg[2] == "token")
        return controlReply(200, {{"token", state_.issueToken(*a)}});
      if (seg.size() == 3 && m == "POST" && seg[2] == "revoke") {
        a->tokens.clear();
        return controlReply(200, json(*a));
      }
      if (seg.size() == 3 && m == "POST" && seg[2] == "rotate-key") {
        state_.rotateKey(*a);
        return controlReply(200, json(a->key));
      }
    }
    if (has(2, "tokens") && seg[1] == "revoke" && m == "POST") {
      const std::string token = body.value("token", "");
      std::lock_guard lock(mutex_);
      Account *a = state_.accountByToken(token);
      if (a == nullptr) return controlError(404, "no such token");
      // Removes this one token; the account's others keep working.
      a->tokens.erase(std::remove(a->tokens.begin(), a->tokens.end(), token), a->tokens.end());
      return controlReply(200, {{"revoked", true}});
    }
    if (has(1, "email-codes") && m == "GET") {
      std::lock_guard lock(mutex_);
      json out = json::object();
      for (const auto &[email, code] : state_.emailCodes) out[email] = code;
      return controlReply(200, out);
    }
    if (has(3, "orders") && seg[2] == "complete" && m == "POST") {
      std::lock_guard lock(mutex_);
      Order *o = state_.order(seg[1]);
      if (o == nullptr) return controlError(404, "no order " + seg[1]);
      state_.completeOrder(*o);
      return controlReply(200, json(*o));
    }
    if (seg.size() <= 2 && !seg.empty() && seg[0] == "knobs") {
      if (m == "GET" && seg.size() == 1) {
        json out = json::object();
        for (const BaseInfo &b : bases()) out[b.name] = knobs(b.name);
        return controlReply(200, out);
      }
      if (m == "PATCH") {
        // Without a second segment the name is empty, which patches every base. The callback runs
        // under the lock and touches nothing but its own JSON.
        updateKnobs(seg.size() == 2 ? seg[1] : std::string(), [&](Knobs &k) {
          json j = k;
          j.merge_patch(body);
          k = j.get<Knobs>();
        });
        json out = json::object();
        for (const BaseInfo &b : bases()) out[b.name] = knobs(b.name);
        return controlReply(200, out);
      }
    }
    if (has(1, "faults")) {
      if (m == "GET") return controlReply(200, json(faults()));
      if (m == "DELETE") {
        clearFaults();
        return controlReply(200, json::array());
      }
      if (m == "POST") {
        // Takes one rule or an array of them. They are added one by one, so a bad entry gives a
        // 400 with those before it already in place.
        for (const json &f : body.is_array() ? body : json::array({body})) addFault(f.get<Fault>());
        return controlReply(200, json(faults()));
      }
    }
    if (has(1, "release") && m == "POST") {
      releaseHeld();
      return controlReply(200, {{"released", true}});
    }
    if (has(1, "journal")) {
      if (m == "DELETE") {
        clearJournal();
        return controlReply(200, json::array());
      }
      if (m == "GET") {
        const detail::Pairs q = detail::parsePairs(r.query);
        const std::string since = detail::valueOf(q, "since"), route = detail::valueOf(q, "route");
        // Entries numbered above `since` are returned, so passing the last number seen, say 7,
        // continues at 8. Numbers start at 1, so the default of 0 gives them all; text that is no
        // number throws and becomes a 400.
        const uint64_t from = since.empty() ? 0 : std::stoull(since);
        json out = json::array();
        for (const JournalEntry &e : journal())
          if (e.seq > from && (route.empty() || e.route == route)) out.push_back(entryJson(e));
        return controlReply(200, out);
      }
    }
    if (!seg.empty() && seg[0] == "files") {
      // Cut from the path itself rather than joined from segments, so its slashes survive:
      // "/files/dl/app.dmg" gives "/dl/app.dmg".
      const std::string path = r.path.substr(std::string("/files").size());
      std::lock_guard lock(mutex_);
      if (m == "GET" && seg.size() == 1) {
        json out = json::array();
        for (const auto &[p, f] : state_.files) out.push_back(fileInfo(p, f));
        return controlReply(200, out);
      }
      // Refuses an empty path and a bare "/".
      if (path.size() < 2) return controlError(400, "give the file's path after /files");
      if (m == "DELETE") {
        // Deleting a path that holds no file succeeds as well.
        state_.files.erase(path);
        return controlReply(200, {{"deleted", path}});
      }
      if (m == "PUT") {
        StaticFile f = body.get<StaticFile>();
        // The contents come from the first of `text`, `base64` and `randomBytes` present; with
        // none of them, the converted file is stored as it is.
        if (body.contains("text")) f.body = body["text"].get<std::string>();
        else if (body.contains("base64")) {
          const auto bytes = crypto::unbase64(body["base64"].get<std::string>());
          if (!bytes) return controlError(400, "base64 is not standard Base64");
          f.body = *bytes;
        } else if (body.contains("randomBytes")) {
          f.body = crypto::randomBytes(body["randomBytes"].get<size_t>());
        }
        state_.files[path] = f;
        return controlReply(200, fileInfo(path, f));
      }
    }
  } catch (const std::exception &e) {
    // Wrong value kinds, unknown base names from updateKnobs() and bad numbers all end here as a
    // 400 with the exception's text.
    return controlError(400, e.what());
  }
  // A known path with an unsupported method falls through to this 404 too.
  return controlError(404, "no such control request: " + m + " " + r.path);
}

}  // namespace quillon::panel
