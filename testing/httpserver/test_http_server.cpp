#include "test_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillon::testkit {

std::string RecordedRequest::header(const std::string &lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

TestHttpServer::TestHttpServer(Scheme scheme, const TestCa *ca, int port) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const KeyPair pair = (ca != nullptr ? *ca : TestCa::shared()).issueServer();
    server_ = std::make_unique<httplib::SSLServer>(pair.cert.get(), pair.key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: not valid");
  // Short keep-alive so a stop does not wait long for idle connections.
  server_->set_keep_alive_timeout(1);
  auto handle = [this](const httplib::Request &req, httplib::Response &res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    for (const auto &[name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers.emplace(lower, value);
    }
    r.remoteAddress = req.remote_addr;
    r.remotePort = req.remote_port;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      connections_.emplace(r.remoteAddress, r.remotePort);
    }
    serve(r, answer(r), &res);
  };
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  if (port > 0) port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  else port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost; connections queue meanwhile.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() { stop(); }

std::string TestHttpServer::url(const std::string &path, const std::string &host) const {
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
    if (auto it = scripts_.find(request.path); it != scripts_.end() && !it->second.empty()) {
      size_t &pos = scriptPos_[request.path];
      const ScriptedReply reply = it->second[std::min(pos, it->second.size() - 1)];
      ++pos;
      return reply;
    }
    if (auto it = handlers_.find(request.path); it != handlers_.end()) handler = it->second;
    else handler = fallback_;
  }
  if (handler) return handler(request);
  ScriptedReply notFound;
  notFound.status = 404;
  notFound.body = "not found";
  return notFound;
}

void TestHttpServer::serve(const RecordedRequest &, const ScriptedReply &reply, void *out) {
  auto &res = *static_cast<httplib::Response *>(out);
  {
    std::unique_lock lock(mutex_);
    if (reply.delay.count() > 0) wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    if (reply.hold) {
      const unsigned generation = releaseGeneration_;
      wake_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
    }
  }
  res.status = reply.status;
  for (const auto &[name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, reply.contentType);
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
  return static_cast<int>(connections_.size());
}

void TestHttpServer::releaseHeld() {
  std::lock_guard lock(mutex_);
  ++releaseGeneration_;
  wake_.notify_all();
}

void TestHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillon::testkit
