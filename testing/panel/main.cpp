// panel-standin: the panel stand-in as a program, for the demo and hand runs.
// testing/panel/README.md describes the options.
#include "panel.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillon::panel::Panel;
using quillon::panel::Scheme;

// Turns command-line options into a running Panel and tells the caller how to reach it. The
// options are parsed first, with base URLs going through parseBase into this record. Then the stop
// signals are blocked, and after that the panel opens its bases and its control port. Addresses
// and keys gathered on the way are printed and collected in one JSON object, which goes to the
// ready file once the rest is set up. The main thread then waits for a signal. With --check, a
// short client run against a temporary panel takes the place of all this.
struct BaseArg {
  std::string name;
  Scheme scheme = Scheme::Http;
  std::string host;
  int port = 0;
};

// Does not return, which lets callers use it in the middle of parsing without a fallback value.
// Status 2 marks a wrong call, where failures at run time give 1.
[[noreturn]] void usage(const std::string &error) {
  std::cerr << "panel-standin: " << error << "\n"
            << "usage: panel-standin [--port P] [--base NAME=http[s]://HOST:PORT]... [--prefix P]\n"
            << "                     [--control-port P] [--control-key K] [--ready-file F] [--ca-out F]\n"
            << "                     [--empty] [--listen-nodes] [--journal-limit N] [--check]\n";
  std::exit(2);
}

// "a=https://localhost:0"
BaseArg parseBase(const std::string &arg) {
  BaseArg b;
  const auto eq = arg.find('=');
  // The first "=" splits the argument, so the URL may contain more of them. An "=" at position 0
  // would mean an empty name.
  if (eq == std::string::npos || eq == 0) usage("--base wants NAME=URL, not " + arg);
  b.name = arg.substr(0, eq);
  std::string url = arg.substr(eq + 1);
  if (url.rfind("https://", 0) == 0) {
    b.scheme = Scheme::Https;
    url = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    url = url.substr(7);
  } else {
    usage("a base URL starts with http:// or https://: " + arg);
  }
  // What follows the last colon is the port: "localhost:0" gives host "localhost" and port 0. A
  // path after the port is not split off.
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) usage("a base URL names its port (0 for a free one): " + arg);
  b.host = url.substr(0, colon);
  if (b.host != "127.0.0.1" && b.host != "localhost") usage("bases listen on loopback only: " + arg);
  try {
    // Throws for text that does not start with a number and for one too large for an int; both end
    // in the usage message.
    b.port = std::stoi(url.substr(colon + 1));
  } catch (...) {
    usage("bad port in " + arg);
  }
  return b;
}

// Writes beside the target and renames over it, so a process that waits for the path finds the
// complete text and not a half-written file. The temporary name lies in the same folder, because a
// rename does not work across file systems.
bool writePrivate(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushing here brings a write error, such as a full disk, to light while it can still be
    // returned. The block then closes the stream before the rename.
    if (!out.flush()) return false;
  }
  // Set ahead of the rename, so the mode is dealt with before the file appears under its final
  // name.
  chmod(tmp.c_str(), 0600);
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The demo nodes' own address: not 127.0.0.1, whose host route the
// simulated machine already holds beside the one the kernel stand-in adds for
// every server address (Linux answers on all of 127/8).
constexpr const char *kNodeHost = "127.0.0.2";

// The demo nodes' own ports: a latency round without a tunnel dials each
// node's address, so something must accept there. Each connection is taken
// and closed at once. Returns the ports, or an empty list on failure.
std::vector<int> openNodePorts(size_t count) {
  std::vector<int> fds, ports;
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kNodeHost, &addr.sin_addr);
    // The port in addr is still 0, so bind picks a free one and getsockname writes the chosen port
    // back into the same structure.
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      // It is all or nothing: one failed socket closes those opened before it. An empty list means
      // failure to the caller, so count must be above zero.
      for (const int open : fds) ::close(open);
      return {};
    }
    fds.push_back(fd);
    // The port is in network byte order and must be converted before it is used as a number.
    ports.push_back(ntohs(addr.sin_port));
  }
  // The thread has its own copy of the descriptors, since the local vector ends with this
  // function. It is detached and runs until the process exits, which is also when the listening
  // sockets close.
  std::thread([fds] {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    for (;;) {
      // A poll broken off, for example by a signal, is simply repeated.
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      for (const pollfd &p : polled) {
        // Accepting without a pending connection would block and hold up the other ports.
        if ((p.revents & POLLIN) == 0) continue;
        const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
      }
    }
  }).detach();
  return ports;
}

// Signs in as the demo account, reads the account's subscription and
// downloads it, on a plain and a TLS base: the program's own smoke test.
int check() {
  Panel panel(Panel::Options{.demo = true});
  const std::string plain = panel.addBase("a");
  panel.addBase("b", Scheme::Https, "localhost");
  httplib::Client client(plain);
  // The body is form-encoded, so "%40" stands for the "@" of the address.
  auto signin = client.Post("/api/web/auth/signin", "email=demo%40quillon.test&password=quillon-demo",
                            "application/x-www-form-urlencoded");
  bool ok = signin && signin->status == 200;
  std::string token;
  // The body is parsed only after a good answer. If sign-in failed, the next request still goes
  // out with an empty token, but ok stays false and so the check fails.
  if (ok) token = nlohmann::json::parse(signin->body)["data"].value("auth_data", "");
  auto sub = client.Get("/api/web/me/subscription", {{"Authorization", token}});
  ok = ok && sub && sub->status == 200;
  std::string url;
  if (ok) url = nlohmann::json::parse(sub->body)["data"].value("subscribe_url", "");
  ok = ok && url.rfind(plain, 0) == 0;
  if (ok) {
    auto nodes = client.Get(url.substr(plain.size()));
    ok = nodes && nodes->status == 200 && nodes->body.find("trojan://") != std::string::npos;
  }
  // Index 1 is the TLS base, as it was added second. The name must be "localhost", since the
  // certificate is checked against it.
  httplib::SSLClient tls("localhost", panel.bases()[1].port);
  X509_STORE *store = X509_STORE_new();
  const std::string pem = Panel::caPem();
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The store takes its own reference, so the certificate can be freed right after. The store
  // itself is not freed here, because the client takes it over.
  X509_STORE_add_cert(store, ca);
  X509_free(ca);
  BIO_free(bio);
  tls.set_ca_cert_store(store);
  // With verification on, the request succeeds only if the server's certificate leads back to the
  // CA loaded above.
  tls.enable_server_certificate_verification(true);
  auto site = tls.Get("/api/web/site");
  ok = ok && site && site->status == 200;
  std::printf("panel-standin check: %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Makes a pipe behave like a terminal, so a waiting process sees a line as soon as it is
  // complete. It must come before any output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<BaseArg> bases;
  int port = 18080, controlPort = 0;
  std::string prefix = "api/web", controlKey, readyFile, caOut;
  bool demo = true, listenNodes = false;
  size_t journalLimit = 100000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the shared index forward, so the value is not read again as an option. A missing value
    // ends the program.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    try {
      // Runs at once: options after it are not looked at, and those before it have no effect on
      // the check.
      if (a == "--check") return check();
      if (a == "--port") port = std::stoi(next());
      else if (a == "--base") bases.push_back(parseBase(next()));
      else if (a == "--prefix") prefix = next();
      else if (a == "--control-port") controlPort = std::stoi(next());
      else if (a == "--control-key") controlKey = next();
      else if (a == "--ready-file") readyFile = next();
      else if (a == "--ca-out") caOut = next();
      else if (a == "--empty") demo = false;
      else if (a == "--listen-nodes") listenNodes = true;
      else if (a == "--journal-limit") journalLimit = std::stoul(next());
      else usage("unknown option " + a);
    } catch (const std::logic_error &) {
      // Reached when stoi or stoul rejects the text or finds it out of range, since both
      // exceptions derive from logic_error.
      usage("bad value for " + a);
    }
  }
  // So --port counts only when no --base is given; otherwise the bases name their own ports.
  if (bases.empty()) bases.push_back({"a", Scheme::Http, "127.0.0.1", port});

  // Signals are taken by sigwait below; the servers' threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // Must happen before the panel exists. A thread started earlier would keep these signals
  // unblocked, and one of them could end the process without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Panel panel(Panel::Options{.demo = demo, .threads = 32, .journalLimit = journalLimit});
  panel.setPrefix(prefix);
  // A line of its own (stdout is line-buffered, one printf a line) that says
  // what the code is for, so it is easy to find among the app's lines.
  panel.onEmailCode([&panel](const std::string &email, const std::string &code) {
    // Held in a local variable because the iterator found below points into it. The codes are
    // looked up by the lower-case address, and an address without an entry is labelled as a
    // sign-up.
    const quillon::panel::State state = panel.state();
    const auto sent = state.emailCodes.find(quillon::panel::lower(email));
    const bool reset = sent != state.emailCodes.end() && sent->second.purpose == "reset";
    std::printf("panel-standin: e-mail code for %s (%s): %s\n", email.c_str(), reset ? "password reset" : "sign-up",
                code.c_str());
  });
  nlohmann::json ready;
  ready["bases"] = nlohmann::json::array();
  try {
    for (const BaseArg &b : bases) {
      // The returned URL is the one to pass on: for a requested port 0 it is the way to learn
      // where the base listens.
      const std::string url = panel.addBase(b.name, b.scheme, b.host, b.port);
      std::printf("panel-standin: base %s %s (API under %s%s/)\n", b.name.c_str(), url.c_str(), url.c_str(),
                  panel.state().prefix.c_str());
      ready["bases"].push_back({{"name", b.name}, {"url", url}});
    }
    const std::string control = panel.startControl(controlPort, controlKey);
    std::printf("panel-standin: control %s (header X-Panel-Key: %s)\n", control.c_str(), panel.controlKey().c_str());
    ready["control"] = control;
    // Read back from the panel and not taken from the option, which may have been left empty.
    ready["controlKey"] = panel.controlKey();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "panel-standin: cannot listen: %s\n", e.what());
    return 1;
  }
  ready["prefix"] = panel.state().prefix;
  if (demo && listenNodes) {
    const std::vector<int> ports = openNodePorts(quillon::panel::kDemoNodeCount);
    if (ports.empty()) {
      std::fprintf(stderr, "panel-standin: cannot listen for the demo nodes\n");
      return 1;
    }
    std::array<int, quillon::panel::kDemoNodeCount> nodePorts{};
    // The array is exactly filled, since openNodePorts returns either the full count or nothing,
    // and the empty case has left above.
    std::copy(ports.begin(), ports.end(), nodePorts.begin());
    panel.edit([&nodePorts](quillon::panel::State &s) {
      // Points the demo account's links at the ports just opened. The lookup result is used
      // unchecked, so the block depends on demo mode having set up that account.
      s.account(quillon::panel::kDemoEmail)->links = quillon::panel::demoLinks(nodePorts, kNodeHost);
      return 0;
    });
    ready["nodePorts"] = ports;
    std::printf("panel-standin: demo nodes listening on %s ports", kNodeHost);
    for (const int p : ports) std::printf(" %d", p);
    std::printf("\n");
  }
  if (demo) {
    std::printf("panel-standin: demo account %s, password %s\n", quillon::panel::kDemoEmail,
                quillon::panel::kDemoPassword);
    ready["demo"] = {{"email", quillon::panel::kDemoEmail}, {"password", quillon::panel::kDemoPassword}};
  }
  // Written ahead of the ready file, so whoever reads the path there finds the CA file in place.
  if (!caOut.empty()) {
    if (!writePrivate(caOut, Panel::caPem())) {
      std::fprintf(stderr, "panel-standin: cannot write %s\n", caOut.c_str());
      return 1;
    }
    ready["ca"] = caOut;
  }
  // Comes last of the set-up steps, so the file's appearance tells a waiting process that the
  // servers and the CA file are ready.
  if (!readyFile.empty() && !writePrivate(readyFile, ready.dump(2) + "\n")) {
    std::fprintf(stderr, "panel-standin: cannot write %s\n", readyFile.c_str());
    return 1;
  }
  std::printf("panel-standin: ready\n");

  int signal = 0;
  // Blocks the main thread while the servers work in theirs. After a signal, such as 15 for
  // SIGTERM, the return destroys the panel in the normal way.
  sigwait(&stopSignals, &signal);
  std::printf("panel-standin: stopping (signal %d)\n", signal);
  return 0;
}
