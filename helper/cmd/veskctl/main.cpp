// veskctl: sends one JSON command to the helper's socket and prints the reply.
//
//   veskctl <socket path> '<json command>'
//   veskctl <socket path> < command.json
//   veskctl <socket path> version          (a bare word is taken as {"cmd":"<word>"})

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// Exit status 2 marks a wrong call; the failures later in main give 1.
int usage() {
  std::fprintf(stderr,
               "usage: veskctl <socket path> [json command | command name]\n"
               "       without a command, the JSON is read from standard input\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) return usage();
  const std::string path = argv[1];
  std::string request;
  if (argc == 3) {
    request = argv[2];
  } else {
    request.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  const auto first = request.find_first_not_of(" \t\r\n");
  // Text whose first non-blank character is none of these is a command name: version becomes
  // {"cmd":"version"}. Anything else, a blank request included, is sent unchanged.
  if (first != std::string::npos && request[first] != '{' && request[first] != '[' && request[first] != '"') {
    request = "{\"cmd\":\"" + request.substr(first) + "\"}";
  }

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The ">=" keeps one byte for the terminating zero, which the memcpy below copies along.
  if (path.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "veskctl: socket path too long\n");
    return 1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "veskctl: connect %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  size_t off = 0;
  while (off < request.size()) {
    // send may take just part of the request, hence the offset. Without MSG_NOSIGNAL a helper that
    // closed early would kill the process by SIGPIPE before its reply is read.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the helper may answer (busy, unauthorized) without reading
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the helper closed its side, which ends the reply; on an error the bytes received
    // so far are kept.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.empty()) {
    std::fprintf(stderr, "veskctl: no reply\n");
    return 1;
  }
  // Status 0 says that a reply arrived, not that the command succeeded.
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}
