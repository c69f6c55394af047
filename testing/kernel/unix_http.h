// A small HTTP/1.1 server on a Unix socket: keep-alive, Content-Length and chunked request
// bodies, "Expect: 100-continue", one thread per connection.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace core {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // raw path, still percent-encoded
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Writes one chunk of a streamed body; false once the peer has gone.
using ChunkWriter = std::function<bool(const std::string &)>;

struct Response {
  Response() = default;
  Response(int s, std::string b) : status(s), body(std::move(b)) {}
  int status = 200;
  std::string body;
  // When set, the body is streamed in chunks by this function instead of sent whole.
  std::function<void(const ChunkWriter &)> stream;
};

using Handler = std::function<Response(const Request &)>;

class UnixHttpServer {
 public:
  // Replaces a stale socket file, binds and listens with mode 0600. Returns an error text or "".
  std::string listen(const std::string &path);
  // Accepts connections in a thread of its own until the process ends.
  void start(Handler handler);

 private:
  void serveConnection(int fd);
  int listenFd_ = -1;
  Handler handler_;
};

std::string percentDecode(const std::string &s);
std::string queryParam(const std::string &query, const std::string &key);  // decoded, "" if absent
bool hasQueryParam(const std::string &query, const std::string &key);

}  // namespace core
