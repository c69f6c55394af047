// The update's HTTP transport against the loopback HTTPS server, and whole
// downloads over it: cut connections, restarts, a full disk. Real sockets on
// the real clock; the downloader's pause is shortened.

#include "core/async.h"
#include "net_client.h"
#include "real_loop.h"
#include "test_ca.h"
#include "test_http_server.h"
#include "update/io_download_transport.h"
#include "update/update_downloader.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Shared by url()'s default argument and FileSite's handler, so a download from either address
// ends up at the same scripted file.
const std::string kPath = "/d/app/v/1.4.2/macos";

// The fixed seed gives the same bytes on every run. Values span 0 to 255, NUL included, so the
// content must travel with its length and never as a C string.
std::string randomBytes(size_t size, quint32 seed = 11) {
  QRandomGenerator gen(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(gen.bounded(256));
  return out;
}

std::string etagOf(const std::string &content) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256).toHex();
  // Quoted, as the header carries it: the first 32 hex digits of the SHA-256, a dash, then the
  // size in hex. 600000 bytes end in "-927c0".
  return "\"" + digest.left(32).toStdString() + "-" + QByteArray::number(qint64(content.size()), 16).toStdString() +
         "\"";
}

// Filled by the sink in fetch(): a body that finished sets ended, one that broke off sets error
// and keeps the bytes received so far.
struct Body {
  int status = 0;
  QByteArray bytes;
  std::optional<QString> error;
  bool ended = false;
};

// Reads a whole response.
QCoro::Task<Body> fetch(IoDownloadTransport &transport, QUrl url, DownloadHeaders headers = {},
                        std::optional<QByteArray> ifRange = std::nullopt, qint64 rangeStart = 0) {
  auto response = co_await transport.get(url, headers, ifRange, rangeStart);
  // The sink's callbacks share ownership, so the body does not depend on this coroutine's frame.
  // If get() throws above, nothing has been allocated and the error goes to the caller.
  auto body = std::make_shared<Body>();
  body->status = response->status();
  Promise<> done;
  Future<> finished = done.future();
  DownloadBodySink sink;
  // The chunk is copied at once; the pointer need not stay valid after the callback returns.
  sink.onChunk = [body](const char *data, qint64 size) { body->bytes.append(data, size); };
  sink.onEnd = [body, done] {
    body->ended = true;
    done.setValue();
  };
  // An error also resolves the promise, or the co_await below would wait forever on a broken
  // connection.
  sink.onError = [body, done](const QString &type) {
    body->error = type;
    done.setValue();
  };
  response->listen(sink);
  co_await finished;
  co_return std::move(*body);
}

class IoTransportTest : public ::testing::Test {
 protected:
  // The CA is global state and is set after server and transport are built, so the transport has
  // to pick it up at request time. The destructor clears it again for later tests.
  IoTransportTest() { setTrustedCaPem(QByteArray::fromStdString(TestCa::shared().pem())); }
  ~IoTransportTest() override { setTrustedCaPem({}); }

  QUrl url(const std::string &path = kPath) const { return QUrl(QString::fromStdString(server.url(path))); }

  TestHttpServer server{TestHttpServer::Scheme::Https};
  IoDownloadTransport transport{20000ms};
};

TEST_F(IoTransportTest, SendsTheGivenHeadersOnAConnectionOfItsOwn) {
  ScriptedReply reply;
  reply.body = "hello";
  reply.headers = {{"ETag", "\"abc\""}, {"X-Other", "1"}};
  // Lets the scripted 200 stand although the first request asks for bytes from 7, past the end of
  // the five-byte body.
  reply.rangesAsIs = true;
  server.script(kPath, {reply});
  const DownloadHeaders headers{{"User-Agent", "vesk/quillon/1.4.1"},
                                {"Accept", "*/*"},
                                {"Accept-Encoding", "identity"},
                                {"Cache-Control", "no-cache"}};
  Body first = awaitReal(fetch(transport, url(), headers, QByteArray("\"abc\""), 7));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.bytes, "hello");
  EXPECT_TRUE(first.ended);
  // Two more requests without a range: the first shows that Range and If-Range are left out, and
  // together they bring the connection count to three, so no connection was reused.
  awaitReal(fetch(transport, url(), headers));
  awaitReal(fetch(transport, url(), headers));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const RecordedRequest &r = requests.front();
  EXPECT_EQ(r.header("user-agent"), "vesk/quillon/1.4.1");
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_EQ(r.header("accept-encoding"), "identity");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("range"), "bytes=7-");
  EXPECT_EQ(r.header("if-range"), "\"abc\"");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(requests.at(1).header("range"), "");
  EXPECT_EQ(requests.at(1).header("if-range"), "");
  EXPECT_EQ(server.connectionCount(), 3);
}

TEST_F(IoTransportTest, HeadersAreReadInAnyLetterCase) {
  ScriptedReply reply;
  reply.headers = {{"ETag", "\"x\""}, {"Content-Range", "bytes 0-0/1"}};
  server.script(kPath, {reply});
  auto response = awaitReal(transport.get(url(), {}, std::nullopt, 0));
  EXPECT_EQ(response->header(u"etag"), u"\"x\"");
  EXPECT_EQ(response->header(u"CONTENT-RANGE"), u"bytes 0-0/1");
  // A missing header is nullopt, which callers can tell from a header with an empty value.
  EXPECT_EQ(response->header(u"location"), std::nullopt);
  response->abort();
  // Aborting twice must be harmless, also on a response nobody has listened to.
  response->abort();
}

TEST_F(IoTransportTest, NothingIsDecompressedAndNoRedirectFollowed) {
  ScriptedReply packed;
  static constexpr char kNotGzip[] = "\x1f\x8b\x08\x00 not really gzip";  // a NUL inside
  // The explicit length keeps the embedded NUL and drops the terminator; built from the bare
  // pointer, the string would stop after three bytes.
  packed.body = std::string(kNotGzip, sizeof kNotGzip - 1);
  packed.headers = {{"Content-Encoding", "gzip"}};
  server.script(kPath, {packed});
  const Body body = awaitReal(fetch(transport, url()));
  EXPECT_EQ(body.bytes, QByteArray::fromStdString(packed.body));
  EXPECT_TRUE(body.ended);

  ScriptedReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  server.script("/moved", {moved});
  auto response = awaitReal(transport.get(url("/moved"), {}, std::nullopt, 0));
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header(u"Location"), u"/elsewhere");
  response->abort();
  // The 302 above went to the caller as it was; a count of zero shows that the transport did not
  // quietly request the target as well.
  EXPECT_EQ(server.requestCount("/elsewhere"), 0);
}

TEST_F(IoTransportTest, FailuresAreNamedByTheirKind) {
  // Waits for get() alone, so these failures must arise before a response is handed over.
  // Exceptions of other types escape and fail the test.
  auto failure = [&](IoDownloadTransport &t, const QUrl &u) -> QString {
    try {
      awaitReal(t.get(u, {}, std::nullopt, 0));
    } catch (const DownloadTransportError &e) {
      return e.typeName();
    }
    return u"(no error)"_s;
  };
  // Starting a server and stopping it yields a port that was just given up, so connecting there is
  // refused. The URL is taken while the server still runs.
  TestHttpServer closed(TestHttpServer::Scheme::Https);
  const QUrl refused(QString::fromStdString(closed.url(kPath)));
  closed.stop();
  EXPECT_EQ(failure(transport, refused), u"SocketException");

  const TestCa stranger("Someone Else");
  setTrustedCaPem(QByteArray::fromStdString(stranger.pem()));
  EXPECT_EQ(failure(transport, url()), u"TlsException");
  // Put back before the /held case, which needs a working TLS handshake to reach its timeout.
  setTrustedCaPem(QByteArray::fromStdString(TestCa::shared().pem()));

  EXPECT_EQ(failure(transport, QUrl(u"http://127.0.0.1:1/x"_s)), u"HttpException");

  ScriptedReply held;
  held.hold = true;
  server.script("/held", {held});
  // A transport of its own with a short limit; the fixture's would keep the test waiting 20
  // seconds.
  IoDownloadTransport quick(300ms);
  EXPECT_EQ(failure(quick, url("/held")), u"TimeoutException");
  server.releaseHeld();
}

TEST_F(IoTransportTest, AnAbortedBodyStopsAtOnce) {
  ScriptedReply big;
  // 8 MiB is far more than one chunk brings, so further chunks would follow if the abort did not
  // take hold.
  big.body = randomBytes(8 << 20);
  server.script(kPath, {big});
  auto response = awaitReal(transport.get(url(), {}, std::nullopt, 0));
  int chunks = 0;
  int endings = 0;
  DownloadBodySink sink;
  sink.onChunk = [&](const char *, qint64) {
    ++chunks;
    // Called from inside the transport's own callback, so abort() has to cope with re-entry.
    response->abort();
  };
  sink.onEnd = [&] { ++endings; };
  sink.onError = [&](const QString &) { ++endings; };
  response->listen(sink);
  // After an abort no callback is expected, so there is nothing to await; a fixed wait gives stray
  // ones time to show up.
  awaitReal(sleepFor(200ms));
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(endings, 0);
}

// ---------------------------------------------------------------- whole downloads

// Serves one file with ranges and If-Range like a real server; cuts the
// connection once each time the file offset reaches the next cut point.
class FileSite {
 public:
  // etag_ is computed from content_, so content_ must stay declared before it. The handler keeps
  // this, so the site has to be alive whenever a request comes in.
  FileSite(TestHttpServer &server, std::string content, std::vector<size_t> cuts = {})
      : content_(std::move(content)), etag_(etagOf(content_)), cuts_(std::move(cuts)) {
    server.on(kPath, [this](const RecordedRequest &r) { return answer(r); });
  }

  // Copied under the lock, because answer() may be appending while the test reads.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  const std::string &etag() const { return etag_; }

 private:
  ScriptedReply answer(const RecordedRequest &r) {
    std::lock_guard lock(mutex_);
    ranges_.push_back(r.header("range"));
    ScriptedReply reply;
    reply.rangesAsIs = true;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"ETag", etag_}};
    size_t start = 0;
    const std::string range = r.header("range");
    // A range counts only when If-Range matches the ETag exactly; otherwise start stays 0 and the
    // whole file is sent.
    if (range.rfind("bytes=", 0) == 0 && r.header("if-range") == etag_) {
      // Skips "bytes=" and parses up to the dash: "bytes=16383-" gives 16383. An end position
      // would be ignored.
      start = std::stoull(range.substr(6));
      if (start >= content_.size()) {
        reply.status = 416;
        return reply;
      }
      reply.status = 206;
      reply.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(content_.size() - 1) + "/" +
                                                    std::to_string(content_.size())});
    }
    reply.body = content_.substr(start);
    // Cuts are file offsets, bodyCutAt counts from the start of this body. With cuts 100000 and
    // 400000, the first reply stops after 100000 bytes and the one resumed there after 300000.
    // Cuts must ascend: one not beyond start is not used up and blocks those after it.
    if (next_ < cuts_.size() && cuts_[next_] > start) reply.bodyCutAt = cuts_[next_++] - start;
    return reply;
  }

  std::string content_;
  std::string etag_;
  std::vector<size_t> cuts_;
  size_t next_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
};

class IoDownloadTest : public IoTransportTest {
 protected:
  IoDownloadTest() { EXPECT_TRUE(tmp.isValid()); }

  QString dir() const { return tmp.path() + u"/update"_s; }
  QString path(const QString &suffix = {}) const { return dir() + u"/macos-1.4.2.dmg"_s + suffix; }

  // The log callback writes to the fixture's lines, so the downloader must not outlive the
  // fixture.
  std::unique_ptr<UpdateDownloader> downloader(int tries = 3) {
    UpdateDownloader::Settings settings;
    settings.pause = 10ms;
    settings.triesPerSite = tries;
    return std::make_unique<UpdateDownloader>([this](const QString &line) { lines.append(line); },
                                              std::make_shared<IoDownloadTransport>(20000ms), u"vesk/quillon/1.4.1"_s,
                                              settings);
  }

  // The package, or the failure's kind and detail.
  std::variant<VerifiedPackage, UpdateDownloadException> download(UpdateDownloader &d, const QUrl &from) {
    // A fresh token that nobody cancels. With a single site in the list, triesPerSite bounds the
    // whole download.
    auto token = std::make_shared<DownloadCancelToken>();
    try {
      return awaitReal(d.download(token, dir(), u"macos-1.4.2.dmg"_s, nullptr, {}, {from.toString()}, u"1.4.2"_s));
    } catch (const UpdateDownloadException &e) {
      return e;
    }
  }

  // A missing file reads as empty, so compare with non-empty content to prove that it exists.
  QByteArray read(const QString &suffix = {}) const {
    QFile f(path(suffix));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QTemporaryDir tmp;
  QStringList lines;
};

TEST_F(IoDownloadTest, CutConnectionsResumeToAVerifiedFile) {
  const std::string content = randomBytes(600000);
  const std::vector<std::vector<size_t>> table = {
      {}, {1}, {16383, 16384}, {262144}, {100000, 400000}, {content.size() - 1}, {7, 65536, 599999},
  };
  for (const auto &cuts : table) {
    std::string name;
    for (size_t c : cuts) name += std::to_string(c) + " ";
    SCOPED_TRACE("cuts at " + name);
    // Clears the finished file and any part of the previous row, so each row begins with a request
    // without a range.
    QDir(dir()).removeRecursively();
    TestHttpServer site(TestHttpServer::Scheme::Https);
    FileSite file(site, content, cuts);
    // Three tries per site; a table row with three cuts also needs a restart.
    const QUrl from(QString::fromStdString(site.url(kPath)));
    auto first = downloader(3);
    auto outcome = download(*first, from);
    // The first request has no Range and is recorded as an empty string; then one resume is
    // expected at each cut, with no byte fetched twice.
    std::vector<std::string> expected{""};
    for (size_t c : cuts) expected.push_back("bytes=" + std::to_string(c) + "-");
    // Cuts at 7, 65536 and 599999 use up the tries starting at 0, 7 and 65536. The new downloader
    // then asks for the last byte alone.
    if (cuts.size() >= 3) {
      ASSERT_TRUE(std::holds_alternative<UpdateDownloadException>(outcome));
      EXPECT_EQ(std::get<UpdateDownloadException>(outcome).kind(), UpdateDownloadFailure::network);
      // The app starts again: a new downloader resumes from the part on disk.
      first.reset();
      auto again = downloader(3);
      outcome = download(*again, from);
    }
    ASSERT_TRUE(std::holds_alternative<VerifiedPackage>(outcome))
        << std::get<UpdateDownloadException>(outcome).text().toStdString();
    EXPECT_EQ(read(), QByteArray::fromStdString(content));
    EXPECT_EQ(read(u".etag"_s), QByteArray::fromStdString(file.etag()));
    EXPECT_FALSE(QFileInfo::exists(path(u".part"_s)));
    EXPECT_EQ(file.ranges(), expected);
  }
}

TEST_F(IoDownloadTest, AFullDeviceUnderThePartFile) {
  const std::string content = randomBytes(300000);
  FileSite file(server, content);
  QDir().mkpath(dir());
  // Writes to /dev/full fail with ENOSPC, so the link acts as a full disk without filling one.
  ASSERT_TRUE(QFile::link(u"/dev/full"_s, path(u".part"_s)));
  {
    // Pairs the part with the ETag the server will send. The enclosing block closes the file,
    // flushing it before the downloader looks.
    QFile etag(path(u".part.etag"_s));
    ASSERT_TRUE(etag.open(QIODevice::WriteOnly));
    etag.write(QByteArray::fromStdString(file.etag()));
  }
  auto d = downloader();
  auto outcome = download(*d, url());
  ASSERT_TRUE(std::holds_alternative<UpdateDownloadException>(outcome));
  const auto &e = std::get<UpdateDownloadException>(outcome);
  EXPECT_EQ(e.kind(), UpdateDownloadFailure::diskFull);
  EXPECT_EQ(e.detail(), u"write: " + QString::number(ENOSPC));
  // A full disk ends the download at the first request, although three tries are allowed.
  EXPECT_EQ(file.ranges().size(), 1u);
}

}  // namespace
