// panel-stub: a loopback HTTP server standing in for the service's panel.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Serves a fixed health answer on loopback, either until it is stopped or, with --check, for a
// single request that it sends to itself and turns into the exit status.
int main(int argc, char **argv) {
  int port = 18080;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--check") == 0) once = true;
  }
  httplib::Server server;
  server.Get("/health", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
  if (once) {
    // Bind an ephemeral port, answer one request from ourselves, stop.
    int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return 1;
    // Listening blocks, so it needs its own thread. The port is already bound and known to the
    // client at this point.
    std::thread th([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", bound);
    auto res = client.Get("/health");
    // Stop must precede join, because it is what makes the listening thread return.
    server.stop();
    th.join();
    bool ok = res && res->status == 200;
    std::printf("panel-stub check: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
  }
  std::printf("panel-stub listening on 127.0.0.1:%d\n", port);
  // Without the flush a piped reader would not see the line while listen blocks.
  std::fflush(stdout);
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
