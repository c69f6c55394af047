/*
 * Serves HTTP requests over a Unix stream socket and provides decoding helpers for query strings.
 * listen() must succeed before start(), because the accept loop uses the descriptor it stores.
 * Each accepted connection gets a detached thread that parses a request, calls the shared handler
 * and writes the response, repeating while the connection stays open. Those threads use the server
 * object through a raw pointer and call the handler without a lock, so the object must outlive
 * them and the handler must tolerate concurrent calls.
 */
#include "unix_http.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace core {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

const char *reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// send() may accept only part of the data, so this loops from the first unsent byte. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that could end the process.
bool sendAll(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string &s) {
  // For a lone "\r", a is 0 and b is npos, so b - a + 1 wraps to 0 and the result is still empty.
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Buffered reader over one connection.
struct Conn {
  int fd;
  // Bytes received but not yet consumed. One recv can carry the end of one request and the start
  // of the next, so the remainder has to survive between calls.
  std::string buf;
  bool fill() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
      return true;
    }
  }
  // Returns the line without its CRLF. The limit is tested only while no CRLF is buffered, so the
  // buffer may pass it by up to one recv before the call fails.
  bool readLine(std::string &line, size_t limit) {
    for (;;) {
      if (auto nl = buf.find("\r\n"); nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      if (buf.size() > limit || !fill()) return false;
    }
  }
  bool readN(std::string &out, size_t n) {
    while (buf.size() < n)
      if (!fill()) return false;
    // Appends rather than assigns, which lets successive chunks build up one request body.
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

}  // namespace

std::string percentDecode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied through unchanged: "%41" gives "A", while
    // "%4" stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first matching key wins. The return value separates a key that is present but empty, as in
// "a=" or "a", from one that is absent.
static bool findQueryParam(const std::string &query, const std::string &key, std::string &value) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    std::string k = percentDecode(part.substr(0, eq));
    if (k == key) {
      std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
      // Plus signs must become spaces before percent-decoding, or an encoded plus would be lost
      // too: "a%2Bb+c" gives "a+b c".
      for (auto &c : v)
        if (c == '+') c = ' ';
      value = percentDecode(v);
      return true;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return false;
}

std::string queryParam(const std::string &query, const std::string &key) {
  std::string v;
  findQueryParam(query, key, v);
  return v;
}

bool hasQueryParam(const std::string &query, const std::string &key) {
  std::string v;
  return findQueryParam(query, key, v);
}

std::string UnixHttpServer::listen(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves room for the terminating NUL that the memcpy below copies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return "control socket path is empty or too long: " + path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat does not follow links, so a symlink is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return "refusing to replace " + path + ": not a socket";
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // Masking with 0177 makes bind create the socket file as 0600 from the start, leaving no
  // interval with wider access. The umask belongs to the whole process, so it is restored right
  // after.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    std::string e = std::string("bind ") + path + ": " + std::strerror(errno);
    ::close(fd);
    return e;
  }
  ::chmod(path.c_str(), 0600);
  listenFd_ = fd;
  return "";
}

void UnixHttpServer::start(Handler handler) {
  handler_ = std::move(handler);
  std::thread([this] {
    for (;;) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // ECONNABORTED concerns one client that left before being accepted; the listener itself is
        // still usable.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(&UnixHttpServer::serveConnection, this, c).detach();
    }
  }).detach();
}

void UnixHttpServer::serveConnection(int fd) {
  Conn conn{fd, {}};
  auto fail = [&](int status) {
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  };
  for (;;) {
    Request req;
    std::string line;
    if (!conn.readLine(line, kMaxHead)) break;
    if (line.empty()) continue;  // stray CRLF between requests
    // Splits at the first and last space, so "GET /a HTTP/1.1" gives three parts, while "GET /a"
    // has a single space and is answered with 400.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      fail(400);
      break;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t headBytes = line.size();
    bool ok = true;
    for (;;) {
      // The running total includes the request line, so many short headers cannot add up to more
      // than kMaxHead.
      if (!conn.readLine(line, kMaxHead) || (headBytes += line.size()) > kMaxHead) {
        ok = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Names are lowered here because lookups use lower-case keys. A repeated header replaces the
      // earlier value.
      req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    if (!ok) break;
    // Must go out before the body is read, since the client may be holding the body back until it
    // arrives.
    if (lower(req.header("expect")) == "100-continue") sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        if (!conn.readLine(line, 1024)) {
          ok = false;
          break;
        }
        // Chunk sizes are hexadecimal and parsing stops at the first other character, so "1a;x=y"
        // means 26 bytes.
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer lines are read and dropped up to the blank line, so they are not taken for the
          // next request.
          while (conn.readLine(line, kMaxHead) && !line.empty()) {
          }
          break;
        }
        // The final readLine consumes the CRLF that follows the chunk data.
        if (req.body.size() + size > kMaxBody || !conn.readN(req.body, size) || !conn.readLine(line, 2)) {
          ok = false;
          break;
        }
      }
    } else if (auto cl = req.header("content-length"); !cl.empty()) {
      size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      if (n > kMaxBody) {
        fail(413);
        break;
      }
      ok = conn.readN(req.body, n);
    }
    if (!ok) break;

    Response res = handler_(req);
    bool close = lower(req.header("connection")) == "close" || version == "HTTP/1.0";
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    if (res.stream) {
      head += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!sendAll(fd, head)) break;
      res.stream([fd](const std::string &chunk) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        return sendAll(fd, size + chunk + "\r\n");
      });
      sendAll(fd, "0\r\n\r\n");
      // A streamed response ends the connection, whatever the request's Connection header said.
      break;
    }
    // A 204 response carries no body, so the length and type headers are left out and res.body is
    // ignored below.
    if (res.status != 204)
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (close) head += "Connection: close\r\n";
    if (!sendAll(fd, head + "\r\n" + (res.status == 204 ? std::string() : res.body)) || close) break;
  }
  ::close(fd);
}

}  // namespace core
