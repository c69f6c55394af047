/*
 * Runs an httplib server on a loopback port and answers requests as a test laid down. The
 * constructor binds, starts the listening thread and returns once the loop runs; from then on a
 * request is recorded, answer() picks a reply and serve() applies its delay, hold, drop, cut or
 * streaming. One mutex guards the scripts, handlers, records, stop flag and release count, and one
 * condition variable wakes waiting answers. The mutex is let go before a handler is called, so
 * handlers can use the accessors.
 */
#include "test_http_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quillon::testkit {

namespace {

// A client that goes away mid-answer must not end the process: the library
// writes with plain send(). Only a default disposition is changed.
void ignoreSigpipe() {
  static const bool done = [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// The socket of a plain connection: the one whose local port is the server's
// and whose peer is the request's remote end.
int plainSocketOf(const httplib::Request &req, int serverPort) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &localLen) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
    const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &p->sin_addr, addr, sizeof addr);
    // Both ports are compared because a client in the same process has its own socket in this
    // list, with the ports the other way round: 50000 to 8080 where the server's end is 8080 to
    // 50000.
    if (ntohs(l->sin_port) == serverPort && ntohs(p->sin_port) == req.remote_port && req.remote_addr == addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// Ends the request's connection at once: the client sees it closed before any answer.
void dropConnection(const httplib::Request &req, int serverPort) {
  const int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : plainSocketOf(req, serverPort);
  // Uses shutdown and not close, because the library still owns the descriptor and closes it
  // itself.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace

// A missing header and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string &lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

TestHttpServer::TestHttpServer(Scheme scheme, const TestCa *ca, int port, int threads) : scheme_(scheme) {
  ignoreSigpipe();
  if (scheme == Scheme::Https) {
    const KeyPair pair = (ca != nullptr ? *ca : TestCa::shared()).issueServer();
    server_ = std::make_unique<httplib::SSLServer>(pair.cert.get(), pair.key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: not valid");
  // Short keep-alive so a stop does not wait long for idle connections.
  server_->set_keep_alive_timeout(1);
  if (threads > 0) {
    const auto count = static_cast<size_t>(threads);
    // The library takes ownership of the pool. A held or delayed answer keeps its thread for the
    // whole wait, so the count limits how many can wait at once.
    server_->new_task_queue = [count] { return new httplib::ThreadPool(count); };
  }
  auto handle = [this](const httplib::Request &req, httplib::Response &res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    for (const auto &[name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers.emplace(lower, value);
    }
    r.remoteAddress = req.remote_addr;
    r.remotePort = req.remote_port;
    unsigned heldSince = 0;
    {
      // Recorded before the answer is made, so a test can count a request that is still held. The
      // release count is read under the same lock, before a handler can take its time.
      std::lock_guard lock(mutex_);
      heldSince = releaseGeneration_;
      if (recording_) {
        requests_.push_back(r);
        connections_.emplace(r.remoteAddress, r.remotePort);
      }
    }
    serve(&req, answer(r), &res, heldSince);
  };
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  // Binding here and listening in the thread makes port_ known, and a bind failure throwable,
  // before the thread exists.
  if (port > 0) port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  else port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost; connections queue meanwhile.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() { stop(); }

std::string TestHttpServer::url(const std::string &path, const std::string &host) const {
  // A colon marks an IPv6 address, which a URL needs in brackets: "::1" becomes "[::1]".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://" + h + ":" + std::to_string(port_) + path;
}

void TestHttpServer::script(const std::string &path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(replies);
  scriptPos_[path] = 0;
}

void TestHttpServer::on(const std::string &path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void TestHttpServer::setFallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

ScriptedReply TestHttpServer::answer(const RecordedRequest &request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Scripts come before handlers, and an empty script counts as none. With two replies, requests
    // one, two and three get index 0, 1 and 1, because the position is clamped to the last reply.
    if (auto it = scripts_.find(request.path); it != scripts_.end() && !it->second.empty()) {
      size_t &pos = scriptPos_[request.path];
      const ScriptedReply reply = it->second[std::min(pos, it->second.size() - 1)];
      ++pos;
      return reply;
    }
    // The handler is copied and then called without the lock, since it may itself call script() or
    // requestCount(), which lock the same mutex.
    if (auto it = handlers_.find(request.path); it != handlers_.end()) handler = it->second;
    else handler = fallback_;
  }
  if (handler) return handler(request);
  ScriptedReply notFound;
  notFound.status = 404;
  notFound.body = "not found";
  return notFound;
}

// Waits for releaseHeld() or stop(); true when the server is stopping.
bool TestHttpServer::waitHeld(std::unique_lock<std::mutex> &lock, unsigned heldSince) {
  // Comparing counts needs no flag to reset: an answer that arrived at count 3 goes when the count
  // becomes 4, while one that arrives at 4 waits for the next release.
  wake_.wait(lock, [&] { return stopping_ || releaseGeneration_ != heldSince; });
  return stopping_;
}

// The untyped pointers let the header do without the httplib request and response types; the
// caller must pass exactly those two types.
void TestHttpServer::serve(const void *request, const ScriptedReply &reply, void *out, unsigned heldSince) {
  const auto &req = *static_cast<const httplib::Request *>(request);
  auto &res = *static_cast<httplib::Response *>(out);
  {
    std::unique_lock lock(mutex_);
    // Only a stop shortens the delay. A release during it is not lost, because the hold that
    // follows compares with heldSince and then does not wait.
    if (reply.delay.count() > 0) wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    if (reply.hold) waitHeld(lock, heldSince);
  }
  if (reply.drop) {
    dropConnection(req, port_);
    res.status = 500;  // never reaches the client
    return;
  }
  // The library would cut the body to the request's Range itself; the
  // caller's answer already is the right one. The request object is not const.
  if (reply.rangesAsIs) const_cast<httplib::Request &>(req).ranges.clear();
  res.status = reply.status;
  for (const auto &[name, value] : reply.headers) res.set_header(name, value);
  if (reply.streamBytes) {
    streamBody(reply, &res);
    return;
  }
  if (!reply.bodyCutAt && !reply.chunked) {
    res.set_content(reply.body, reply.contentType);
    return;
  }
  // The providers run after serve() has returned and reply is gone, so they share ownership of a
  // copy.
  auto body = std::make_shared<const std::string>(reply.body);
  // A cut beyond the end is clamped: for a 10-byte body, 4 stays 4 and 50 becomes 10.
  const size_t limit = std::min(reply.bodyCutAt.value_or(body->size()), body->size());
  const bool stall = reply.stallAtCut;
  const bool cut = reply.bodyCutAt.has_value();
  if (reply.chunked) {
    // Chunks of at most 64 bytes; a cut ends the connection without the last chunk.
    res.set_chunked_content_provider(reply.contentType,
                                     [this, body, limit, stall, cut](size_t offset, httplib::DataSink &sink) {
                                       // Called again with the growing offset: 150 bytes without a
                                       // cut go out as 64, 64 and 22, then done().
                                       if (offset < limit)
                                         return sink.write(body->data() + offset, std::min<size_t>(64, limit - offset));
                                       if (!cut) {
                                         sink.done();
                                         return true;
                                       }
                                       if (stall) {
                                         std::unique_lock lock(mutex_);
                                         // Passes the current count, so only a release that comes
                                         // after the body reached the cut ends the stall.
                                         waitHeld(lock, releaseGeneration_);
                                       }
                                       return false;
                                     });
    return;
  }
  res.set_content_provider(body->size(), reply.contentType,
                           [this, body, limit, stall](size_t offset, size_t length, httplib::DataSink &sink) {
                             if (offset < limit)
                               return sink.write(body->data() + offset, std::min(length, limit - offset));
                             if (stall) {
                               std::unique_lock lock(mutex_);
                               waitHeld(lock, releaseGeneration_);
                             }
                             return false;  // the connection closes short of the announced length
                           });
}

void TestHttpServer::streamBody(const ScriptedReply &reply, void *out) {
  auto &res = *static_cast<httplib::Response *>(out);
  // A piece of 64 kB of the repeated body, starting at any offset of it.
  constexpr size_t kPiece = 64 * 1024;
  const std::string unit = reply.body.empty() ? std::string(1, '\0') : reply.body;
  // Holds one piece plus one unit, so a full piece can start at any offset within the unit. For
  // "abc", offset 65536 is 1 modulo 3 and the piece starts at "b".
  auto block = std::make_shared<std::string>();
  while (block->size() < kPiece + unit.size()) *block += unit;
  const size_t period = unit.size();
  const int64_t total = *reply.streamBytes;
  const std::optional<size_t> cut = reply.bodyCutAt;
  const bool stall = reply.stallAtCut;
  auto piece = [this, block, period, total, cut, stall](size_t offset, httplib::DataSink &sink) {
    size_t n = kPiece;
    // A total of 100000 goes out as 65536 and then 34464 bytes.
    if (total >= 0) n = std::min<size_t>(n, static_cast<size_t>(total) - offset);
    if (cut) {
      if (offset >= *cut) {
        if (stall) {
          std::unique_lock lock(mutex_);
          waitHeld(lock, releaseGeneration_);
        }
        return false;
      }
      n = std::min(n, *cut - offset);
    }
    return sink.write(block->data() + offset % period, n);
  };
  // A type the library never compresses: what goes out is what was asked for.
  const std::string type = "application/octet-stream";
  // An endless body has no length to announce, so it has to be chunked.
  if (total < 0 || reply.chunked) {
    res.set_chunked_content_provider(type, [piece, total](size_t offset, httplib::DataSink &sink) {
      if (total >= 0 && offset >= static_cast<size_t>(total)) {
        sink.done();
        return true;
      }
      return piece(offset, sink);
    });
    return;
  }
  res.set_content_provider(static_cast<size_t>(total), type,
                           [piece](size_t offset, size_t, httplib::DataSink &sink) { return piece(offset, sink); });
}

void TestHttpServer::setRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

int TestHttpServer::requestCount(const std::string &path) const {
  std::lock_guard lock(mutex_);
  if (path.empty()) return static_cast<int>(requests_.size());
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest &r) { return r.path == path; }));
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TestHttpServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  // Requests on one kept-alive connection share the remote port and count once; nothing is added
  // while recording is off.
  return static_cast<int>(connections_.size());
}

void TestHttpServer::releaseHeld() {
  std::lock_guard lock(mutex_);
  ++releaseGeneration_;
  wake_.notify_all();
}

void TestHttpServer::stop() {
  {
    // The flag is set first so that held and stalled answers finish; otherwise the join would wait
    // for their threads. A second call finds nothing to join. The flag is never cleared, so a
    // stopped server does not hold answers again.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillon::testkit
