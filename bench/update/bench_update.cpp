// The update's download and digest check of a 256 MiB image on loopback HTTPS,
// each against the standard tool doing the same work on the same file:
// `curl -o` from the same server, and `sha256sum`. Rounds alternate between
// the two so that a loaded machine weighs on both alike; the counters give
// the times and the ratio (tool time / our time, so above 1 means faster).
#include "net_client.h"
#include "real_loop.h"
#include "test_ca.h"
#include "test_http_server.h"
#include "update/io_download_transport.h"
#include "update/update_downloader.h"
#include "update/update_fs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

using namespace quillon;
using namespace quillon::testkit;
using Clock = std::chrono::steady_clock;

// 268,435,456 bytes. Env fills the content in steps of 8, so the size has to stay a multiple of 8
// or the last copy would run past the end.
constexpr size_t kSize = size_t(256) << 20;
const std::string kPath = "/d/app/v/9.9.9/macos";

// Runs a tool to its end and gives the wall time in seconds, process start included, or -1 if it
// could not be spawned, was killed or exited with a code other than 0. argv[0] has to be a path,
// since posix_spawn does not search PATH.
double run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends stdout to /dev/null so that sha256sum's digest line does not land in the benchmark
  // report; stderr is left as it is.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Env {
  QTemporaryDir tmp;
  std::string content;
  std::string etag;
  std::string caFile;
  std::unique_ptr<TestHttpServer> server;

  // Built once on the first call and shared by the benchmarks, which call it ahead of their loops
  // so that making and hashing 256 MiB is not in the timed part.
  static Env &get() {
    static Env env;
    return env;
  }

  Env() {
    content.resize(kSize);
    // The fixed seed gives the same bytes, and so the same digest, in each run.
    std::mt19937_64 gen(42);
    for (size_t i = 0; i < kSize; i += 8) {
      const uint64_t v = gen();
      std::memcpy(content.data() + i, &v, 8);
    }
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(content.data(), qsizetype(content.size())), QCryptographicHash::Sha256)
            .toHex();
    // The tag is the first 32 hex digits of the SHA-256, a hyphen and the size in hex, all in
    // quotes; 256 MiB makes the last part 10000000. BM_Verify256MiB gets its expected file from
    // this text, so the form must suit ExpectedFile::parse.
    etag = "\"" + digest.left(32).toStdString() + "-" + QByteArray::number(qint64(kSize), 16).toStdString() + "\"";
    caFile = tmp.path().toStdString() + "/ca.pem";
    QFile ca(QString::fromStdString(caFile));
    ca.open(QIODevice::WriteOnly);
    ca.write(QByteArray::fromStdString(TestCa::shared().pem()));
    ca.close();
    // curl reads the test CA from the file above and our client gets it here, so both can verify
    // the server's certificate.
    setTrustedCaPem(QByteArray::fromStdString(TestCa::shared().pem()));
    server = std::make_unique<TestHttpServer>(TestHttpServer::Scheme::Https);
    ScriptedReply reply;
    reply.body = content;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"ETag", etag}};
    server->script(kPath, {reply});
    QFile image(file("image"));
    image.open(QIODevice::WriteOnly);
    image.write(content.data(), qint64(content.size()));
  }

  QString file(const char *name) const { return tmp.path() + u'/' + QLatin1String(name); }
  std::string url() const { return server->url(kPath); }
};

// Our transport into a file, as the downloader's drain writes it.
double oursTransport(Env &env) {
  const QString out = env.file("ours.part");
  const auto start = Clock::now();
  // Path and URL come in as parameters by value: a coroutine's frame keeps its own copies of
  // those, while a lambda's captures live only as long as the lambda object.
  auto task = [](QString path, std::string url) -> QCoro::Task<bool> {
    IoDownloadTransport transport;
    auto response = co_await transport.get(QUrl(QString::fromStdString(url)), {}, std::nullopt, 0);
    auto file = std::make_shared<updatefs::WriteFile>();
    file->open(path, false);
    Promise<bool> done;
    Future<bool> finished = done.future();
    DownloadBodySink sink;
    sink.onChunk = [file](const char *data, qint64 size) { file->write(data, size); };
    sink.onEnd = [done] { done.setValue(true); };
    sink.onError = [done](const QString &) { done.setValue(false); };
    // Listening starts last, once the callbacks and the future are in place, so that an early end
    // is not missed.
    response->listen(sink);
    const bool ok = co_await finished;
    file->close();
    co_return ok;
  };
  // A stream error resolves to false and comes out as -1, the failure mark run() uses too.
  if (!awaitReal(task(out, env.url()))) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double curl(Env &env) {
  return run({"/usr/bin/curl", "-s", "--http1.1", "--cacert", env.caFile, "-o", env.file("curl.out").toStdString(),
              env.url()});
}

void BM_Download256MiB(benchmark::State &state) {
  Env &env = Env::get();
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const double c = curl(env);
    const double o = oursTransport(env);
    if (c < 0 || o < 0) {
      state.SkipWithError("a download failed");
      return;
    }
    tool += c;
    ours += o;
  }
  state.counters["ours_s"] = ours / double(state.iterations());
  state.counters["curl_s"] = tool / double(state.iterations());
  // Size and time are both summed over the rounds: 3 rounds in 1.5 s give 512 MiB/s.
  state.counters["ours_MiBps"] = 256.0 * double(state.iterations()) / ours;
  state.counters["ratio"] = tool / ours;
}
BENCHMARK(BM_Download256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole downloader (request, part file, rename, digest check) against curl and sha256sum.
void BM_WholeDownload256MiB(benchmark::State &state) {
  Env &env = Env::get();
  double ours = 0, tool = 0;
  int round = 0;
  for (auto _ : state) {
    const double c = curl(env);
    // Hashes the file curl has just written, so it has to come after it; the two times are added
    // up to set against the downloader's one.
    const double s = run({"/usr/bin/sha256sum", env.file("curl.out").toStdString()});
    // A new directory for each round (dl0, dl1, dl2), so the downloader finds no part file or
    // image from the round before.
    const QString dir = env.file("dl") + QString::number(round++);
    const auto start = Clock::now();
    UpdateDownloader downloader(nullptr, std::make_shared<IoDownloadTransport>(), QStringLiteral("bench"));
    auto token = std::make_shared<DownloadCancelToken>();
    awaitReal(downloader.download(token, dir, QStringLiteral("macos-9.9.9.dmg"), nullptr, {},
                                  {QString::fromStdString(env.url())}, QStringLiteral("9.9.9")));
    const double o = std::chrono::duration<double>(Clock::now() - start).count();
    // Removed after the clock has stopped, so the deletion is not counted and the images do not
    // pile up on disk.
    updatefs::removeTree(dir);
    if (c < 0 || s < 0) {
      state.SkipWithError("a tool failed");
      return;
    }
    tool += c + s;
    ours += o;
  }
  state.counters["ours_s"] = ours / double(state.iterations());
  state.counters["tools_s"] = tool / double(state.iterations());
  state.counters["ratio"] = tool / ours;
}
BENCHMARK(BM_WholeDownload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Verify256MiB(benchmark::State &state) {
  Env &env = Env::get();
  const auto expected = ExpectedFile::parse(QString::fromStdString(env.etag));
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const double s = run({"/usr/bin/sha256sum", env.file("image").toStdString()});
    const auto start = Clock::now();
    const auto digest = awaitReal(UpdateDownloader::verifyFile(env.file("image"), *expected));
    const double o = std::chrono::duration<double>(Clock::now() - start).count();
    if (!digest || s < 0) {
      state.SkipWithError("a digest failed");
      return;
    }
    tool += s;
    ours += o;
  }
  state.counters["ours_s"] = ours / double(state.iterations());
  state.counters["sha256sum_s"] = tool / double(state.iterations());
  state.counters["ratio"] = tool / ours;
}
BENCHMARK(BM_Verify256MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // Made before RunSpecifiedBenchmarks first reaches Env::get(), so the server and the transports
  // are created with the application object in place.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
