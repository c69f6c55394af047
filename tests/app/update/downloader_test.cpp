// The package downloader through a scripted transport, on virtual time.

#include "app_test.h"
#include "fake_transport.h"
#include "update/in_app_update.h"
#include "update/update_downloader.h"
#include "update/update_fs.h"
#include "update/update_test_hooks.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString kA = QStringLiteral("https://a.example/d/app/v/1.4.2/macos");
const QString kB = QStringLiteral("https://b.example/d/app/v/1.4.2/macos");
const QString kPanel = QStringLiteral("https://panel.example/d/app/v/1.4.2/macos");
const QString kName = QStringLiteral("macos-1.4.2.dmg");

QByteArray randomBytes(qsizetype size, quint32 seed = 7) {
  QRandomGenerator gen(seed);
  QByteArray out(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>(gen.bounded(256));
  return out;
}

QByteArray damaged(QByteArray bytes) {
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  return bytes;
}

struct Outcome {
  std::optional<VerifiedPackage> package;
  std::optional<UpdateDownloadFailure> kind;
  QString detail;
};

// One download folder, transport and downloader; several may share a test's clock.
class Kit {
 public:
  Kit() { EXPECT_TRUE(tmp.isValid()); }

  QString dir() const { return tmp.path() + QStringLiteral("/Caches/update"); }
  QString path(const QString &suffix = {}) const { return dir() + u'/' + kName + suffix; }

  void put(const QString &suffix, const QByteArray &bytes) {
    QDir().mkpath(dir());
    QFile f(path(suffix));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  QByteArray read(const QString &suffix = {}) const {
    QFile f(path(suffix));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  bool has(const QString &suffix = {}) const {
    return QFileInfo::exists(path(suffix)) || QFileInfo(path(suffix)).isSymLink();
  }

  UpdateDownloader &downloader() {
    if (!downloader_)
      downloader_ = std::make_unique<UpdateDownloader>([this](const QString &line) { lines.append(line); }, transport,
                                                       QStringLiteral("vesk/quillon/1.4.1"), settings);
    return *downloader_;
  }

  Outcome download(QStringList sites, QStringList panel = {}) {
    auto progress = [this](qint64 received, qint64 total) { reports.append({received, total}); };
    auto *clock = dynamic_cast<VirtualClock *>(&Clock::current());
    const Millis start = clock->elapsed();
    Outcome out;
    try {
      out.package =
          runUntilDone(downloader().download(token, dir(), kName, progress, panel, sites, QStringLiteral("1.4.2")));
    } catch (const UpdateDownloadException &e) {
      out.kind = e.kind();
      out.detail = e.detail();
    }
    took = clock->elapsed() - start;
    return out;
  }

  void expectPackage(const Outcome &o, const QByteArray &content) {
    ASSERT_TRUE(o.package.has_value()) << updateDownloadFailureName(o.kind.value()).toStdString() << " "
                                       << o.detail.toStdString();
    EXPECT_EQ(o.package->path, path());
    EXPECT_EQ(o.package->version, u"1.4.2");
    EXPECT_TRUE(read() == content);
    EXPECT_EQ(read(QStringLiteral(".etag")), etagOf(content));
    EXPECT_FALSE(has(QStringLiteral(".part")));
    EXPECT_FALSE(has(QStringLiteral(".part.etag")));
  }

  QTemporaryDir tmp;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  UpdateDownloader::Settings settings;
  std::shared_ptr<DownloadCancelToken> token = std::make_shared<DownloadCancelToken>();
  QStringList lines;
  QList<std::pair<qint64, qint64>> reports;
  Millis took{0};  // virtual time the last download took

 private:
  std::unique_ptr<UpdateDownloader> downloader_;
};

class DownloaderTest : public AppTest, public Kit {};

// ---------------------------------------------------------------- records

TEST(UpdateRecordsTest, ExpectedFileParsesOnlyTheAnnouncedForm) {
  const QString prefix = QStringLiteral("0123456789abcdefABCDEF0123456789");
  struct Case {
    std::optional<QString> text;
    std::optional<qint64> size;
  } cases[] = {
      {u"\"" + prefix + u"-1f4\"", 500},
      {u"  \"" + prefix + u"-FFF\"\n", 4095},
      {u"\"" + prefix + u"-fffffffffffffff\"", 0xfffffffffffffffLL},
      {u"\"" + prefix + u"-0\"", std::nullopt},
      {u"\"" + prefix + u"-1000000000000000\"", std::nullopt},  // 16 digits
      {u"W/\"" + prefix + u"-10\"", std::nullopt},
      {prefix + u"-10", std::nullopt},
      {u"\"" + prefix.left(31) + u"-10\"", std::nullopt},
      {u"\"" + prefix + u"-1g\"", std::nullopt},
      {QString(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.value_or(u"(none)"_s).toStdString());
    const auto file = ExpectedFile::parse(c.text);
    ASSERT_EQ(file.has_value(), c.size.has_value());
    if (!file) continue;
    EXPECT_EQ(file->size, *c.size);
    EXPECT_EQ(file->sha256Prefix, prefix.toLower());
    EXPECT_EQ(ExpectedFile::parse(QString::fromLatin1(file->etag())), file);
  }
  EXPECT_EQ(ExpectedFile({prefix.toLower(), 500}).etag(), "\"" + prefix.toLower().toLatin1() + "-1f4\"");
  EXPECT_NE(qHash(ExpectedFile{prefix, 1}), qHash(ExpectedFile{prefix, 2}));
}

TEST(UpdateRecordsTest, SmallRecordsAndRules) {
  EXPECT_TRUE(updateSchemeAllowed(u"https"));
  for (const char16_t *scheme : {u"http", u"", u"HTTPS ", u"ftp"}) EXPECT_FALSE(updateSchemeAllowed(scheme));

  UpdateTarget target{UpdateInstallKind::macosDmg, u"macos"_s, u"/tmp/update"_s, u".dmg"_s, {}};
  EXPECT_TRUE(target.supported());
  target.directory.clear();
  EXPECT_FALSE(target.supported());
  EXPECT_FALSE(UpdateTarget::unsupportedTarget().supported());

  EXPECT_EQ(UpdateDownloadException(UpdateDownloadFailure::diskFull, u"write: 28"_s).text(),
            u"UpdateDownloadException(diskFull, write: 28)");

  // A full disk or quota is told by its name, not by another system's numbers.
  EXPECT_TRUE(updatefs::isDiskFullCode(ENOSPC));
  EXPECT_TRUE(updatefs::isDiskFullCode(EDQUOT));
  EXPECT_FALSE(updatefs::isDiskFullCode(ENOTEMPTY));
  EXPECT_FALSE(updatefs::isDiskFullCode(EHOSTDOWN));
}

TEST(UpdateRecordsTest, RedactKeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char *, const char *> cases[] = {
      {"https://user:secret@a.example/d/x?token=abc#frag", "https://a.example/d/x"},
      {"https://A.example:443/d/x", "https://a.example/d/x"},
      {"https://a.example:8443/d%20x?q=1", "https://a.example:8443/d%20x"},
      {"https://[::1]:9000/p", "https://[::1]:9000/p"},
      {"http://a.example:80/", "http://a.example/"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(UpdateDownloader::redact(QString::fromLatin1(in)), QLatin1String(out));
}

class CancelTokenTest : public AppTest {};

TEST_F(CancelTokenTest, FiresOnceAndLaterListenersStillHear) {
  DownloadCancelToken token;
  int heard = 0;
  token.addListener([&] { ++heard; });
  const auto removed = token.addListener([&] { heard += 100; });
  token.removeListener(removed);
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(heard, 0);  // never inside cancel()
  drainEvents();
  EXPECT_EQ(heard, 1);
  token.addListener([&] { ++heard; });
  drainEvents();
  EXPECT_EQ(heard, 2);
  run([](Future<> f) -> QCoro::Task<> { co_await f; }(token.fired()));
  EXPECT_TRUE(token.isCancelled());
}

// ---------------------------------------------------------------- one site

TEST_F(DownloaderTest, FetchOnceTable) {
  const QByteArray content = randomBytes(100000);
  const QByteArray etag = etagOf(content);
  const QByteArray otherEtag = etagOf(randomBytes(100000, 99));
  const QString range = QStringLiteral("bytes 40000-99999/100000");

  auto reply = [&](int status, QByteArray body, QList<std::pair<QString, QString>> headers) {
    FakeReply r;
    r.status = status;
    r.chunks = chunked(body, 16384);
    r.headers = std::move(headers);
    return r;
  };
  const std::pair<QString, QString> etagHeader{u"ETag"_s, QString::fromLatin1(etag)};

  struct Case {
    const char *name;
    std::function<void(Kit &)> before;
    std::function<FakeTransport::Handler()> server;
    // Expected: a package, or a failure kind whose detail contains `detail`.
    std::optional<UpdateDownloadFailure> kind;
    QString detail;
    qint64 firstRange = 0;
    std::optional<QByteArray> firstIfRange;
    std::function<void(Kit &)> after;
  };
  const Case cases[] = {
      {"fresh download",
       nullptr,
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       0,
       std::nullopt,
       nullptr},
      {"resume sends range and If-Range",
       [&](Kit &t) {
         t.put(u".part"_s, content.left(40000));
         t.put(u".part.etag"_s, etag);
       },
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       40000,
       etag,
       nullptr},
      {"206 with another start",
       [&](Kit &t) {
         t.put(u".part"_s, content.left(40000));
         t.put(u".part.etag"_s, etag);
       },
       [&] {
         auto r = reply(206, content, {etagHeader, {u"Content-Range"_s, u"bytes 0-99999/100000"_s}});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::network, u"a.example/d/app/v/1.4.2/macos #1: resume mismatch (0/100000 vs 40000)"_s,
       40000, etag,
       [](Kit &t) {
         EXPECT_FALSE(t.has(u".part"_s));
         EXPECT_FALSE(t.has(u".part.etag"_s));
       }},
      {"206 with another total",
       [&](Kit &t) {
         t.put(u".part"_s, content.left(40000));
         t.put(u".part.etag"_s, etag);
       },
       [&] {
         auto r = reply(206, content.mid(40000), {etagHeader, {u"Content-Range"_s, u"bytes 40000-99999/99999"_s}});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::network, u"#1: resume mismatch (40000/99999 vs 40000)"_s, 40000, etag, nullptr},
      {"206 for a part of another file",
       [&](Kit &t) {
         t.put(u".part"_s, content.left(40000));
         t.put(u".part.etag"_s, otherEtag);
       },
       [&] {
         auto r = reply(206, content.mid(40000), {etagHeader, {u"Content-Range"_s, range}});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::network, u"#1: resume mismatch (40000/100000 vs 40000)"_s, 40000, otherEtag, nullptr},
      {"416 for a part that is whole",
       [&](Kit &t) {
         t.put(u".part"_s, content);
         t.put(u".part.etag"_s, etag);
       },
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       100000,
       etag,
       [](Kit &t) { EXPECT_EQ(t.downloader().byteCounter(), 0); }},
      {"416 otherwise",
       [&](Kit &t) {
         t.put(u".part"_s, content.left(40000));
         t.put(u".part.etag"_s, etag);
       },
       [&] {
         auto r = reply(416, {}, {etagHeader});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::network, u"#1: HTTP 416"_s, 40000, etag, [](Kit &t) { EXPECT_FALSE(t.has(u".part"_s)); }},
      {"200 without ETag, an HTML page", nullptr,
       [&] {
         auto r = reply(200, "<html>gone</html>", {{u"Content-Type"_s, u"text/html; charset=utf-8"_s}});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::notFound, u"#1: no usable etag (200, text/html; charset=utf-8)"_s, 0, std::nullopt,
       nullptr},
      {"200 without ETag, not HTML", nullptr,
       [&] {
         auto r = reply(200, content, {{u"Content-Type"_s, u"application/octet-stream"_s}});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::network, u"#3: no usable etag (200, application/octet-stream)"_s, 0, std::nullopt,
       nullptr},
      {"cache hit",
       [&](Kit &t) {
         t.put({}, content);
         t.put(u".etag"_s, etag);
       },
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       0,
       std::nullopt,
       [](Kit &t) {
         EXPECT_EQ(t.downloader().byteCounter(), 0);
         EXPECT_EQ(t.reports, (QList<std::pair<qint64, qint64>>{{100000, 100000}}));
         EXPECT_EQ(t.transport->requests.size(), 1);
       }},
      {"cache hit with a damaged file is fetched again",
       [&](Kit &t) {
         t.put({}, damaged(content));
         t.put(u".etag"_s, etag);
       },
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       0,
       std::nullopt,
       [](Kit &t) {
         EXPECT_EQ(t.transport->requests.size(), 2);
         EXPECT_EQ(t.downloader().byteCounter(), 100000);
       }},
      {"part without a readable ETag starts from zero",
       [&](Kit &t) { t.put(u".part"_s, content.left(40000)); },
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       0,
       std::nullopt,
       nullptr},
      {"part longer than its ETag says starts from zero",
       [&](Kit &t) {
         t.put(u".part"_s, content + "extra");
         t.put(u".part.etag"_s, etag);
       },
       [&] { return FakeTransport::fileServer(content); },
       std::nullopt,
       {},
       0,
       std::nullopt,
       nullptr},
      {"404 ends the site at once", nullptr,
       [&] {
         auto r = reply(404, "missing", {});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::notFound, u"https://a.example/d/app/v/1.4.2/macos #1: HTTP 404"_s, 0, std::nullopt,
       [](Kit &t) {
         EXPECT_EQ(t.transport->requests.size(), 1);
         EXPECT_EQ(t.took, 0ms);
       }},
      {"other statuses get three tries two seconds apart", nullptr,
       [&] {
         auto r = reply(503, "busy", {});
         return [r](const FakeRequest &) { return r; };
       },
       UpdateDownloadFailure::network,
       u"https://a.example/d/app/v/1.4.2/macos #1: HTTP 503; https://a.example/d/app/v/1.4.2/macos #2: HTTP 503; "
       u"https://a.example/d/app/v/1.4.2/macos #3: HTTP 503"_s,
       0, std::nullopt,
       [](Kit &t) {
         EXPECT_EQ(t.transport->requests.size(), 3);
         EXPECT_EQ(t.took, 4s);  // two pauses
       }},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Kit t;
    if (c.before) c.before(t);
    t.transport->on(kA, c.server());
    const Outcome o = t.download({kA});
    if (c.kind) {
      ASSERT_FALSE(t.lines.isEmpty());
      EXPECT_FALSE(o.package.has_value());
      EXPECT_EQ(o.kind, c.kind);
      EXPECT_TRUE(o.detail.contains(c.detail)) << o.detail.toStdString();
      EXPECT_EQ(t.lines.last(), u"download failed: " + o.detail);
    } else {
      t.expectPackage(o, content);
      // A cache hit logs nothing.
      if (t.reports.size() != 1) {
        EXPECT_EQ(t.lines.value(t.lines.size() - 1), u"downloaded macos-1.4.2.dmg (100000 bytes, sha256 ok)");
      }
    }
    ASSERT_FALSE(t.transport->requests.isEmpty());
    const FakeRequest &first = t.transport->requests.first();
    EXPECT_EQ(first.rangeStart, c.firstRange);
    EXPECT_EQ(first.ifRange, c.firstIfRange);
    EXPECT_EQ(first.header("User-Agent"), "vesk/quillon/1.4.1");
    EXPECT_EQ(first.header("Accept"), "*/*");
    EXPECT_EQ(first.header("Accept-Encoding"), "identity");
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    EXPECT_EQ(t.transport->open, 0);
    if (c.after) c.after(t);
  }
}

TEST_F(DownloaderTest, AnnouncedSizeAboveTheCapIsRefused) {
  const QByteArray content = randomBytes(100000);
  settings.maxPackageBytes = 99999;
  transport->on(kA, FakeTransport::fileServer(content));
  const Outcome o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::network);
  EXPECT_TRUE(o.detail.contains(u"#1: announced size too large (100000 bytes)")) << o.detail.toStdString();
  EXPECT_FALSE(has(u".part"_s));
  EXPECT_FALSE(has(u".part.etag"_s));
  EXPECT_EQ(downloader().byteCounter(), 0);

  // A part left by an earlier, larger announcement is not resumed either.
  put(u".part"_s, content.left(10));
  put(u".part.etag"_s, etagOf(content));
  settings.maxPackageBytes = 99999;
  transport->on(kA, FakeTransport::fileServer(content.left(50000)));
  const Outcome smaller = download({kA});
  expectPackage(smaller, content.left(50000));
  EXPECT_EQ(transport->requests.last().rangeStart, 0);
}

TEST_F(DownloaderTest, NoUrlsAndFolderTrouble) {
  Outcome o = download({});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::notFound);
  EXPECT_EQ(o.detail, u"no urls");

  // A file where the folder should be: not a full disk.
  QFile blocker(tmp.path() + u"/Caches"_s);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::network);
  EXPECT_EQ(o.detail, u"mkdir: " + QString::number(ENOTDIR));
}

TEST_F(DownloaderTest, PackageNameTakenByAFolderIsNotAFullDisk) {
  const QByteArray content = randomBytes(5000);
  QDir().mkpath(path() + u"/inside"_s);
  transport->on(kA, FakeTransport::fileServer(content));
  const Outcome o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::network);
  EXPECT_TRUE(o.detail.startsWith(u"rename: ")) << o.detail.toStdString();
}

// ---------------------------------------------------------------- redirects

TEST_F(DownloaderTest, RedirectRules) {
  const QByteArray content = randomBytes(30000);
  auto redirectTo = [](const QString &location) {
    FakeReply r;
    r.status = 302;
    if (!location.isNull()) r.header(u"Location"_s, location);
    return r;
  };
  struct Case {
    const char *name;
    QList<FakeReply> firstHops;  // answers of kA, then of the hops below
    std::optional<UpdateDownloadFailure> kind;
    QString detail;
    int requestsPerAttempt;
  };
  QList<FakeReply> five;
  for (int i = 1; i <= 5; ++i) five.append(redirectTo(u"/hop/"_s + QString::number(i)));
  const Case cases[] = {
      {"same host, relative", {redirectTo(u"/files/x.dmg"_s)}, std::nullopt, {}, 2},
      {"same host, absolute with the default port",
       {redirectTo(u"https://A.example:443/files/x.dmg"_s)},
       std::nullopt,
       {},
       2},
      {"five hops then the file", five, std::nullopt, {}, 6},
      {"another host",
       {redirectTo(u"https://mirror.example/files/x.dmg"_s)},
       UpdateDownloadFailure::network,
       u"#1: redirect off-site (mirror.example)"_s,
       1},
      {"another port",
       {redirectTo(u"https://a.example:8443/files/x.dmg"_s)},
       UpdateDownloadFailure::network,
       u"#1: redirect off-site (a.example)"_s,
       1},
      {"plain http",
       {redirectTo(u"http://a.example/files/x.dmg"_s)},
       UpdateDownloadFailure::network,
       u"#1: insecure url (http)"_s,
       1},
      {"no location", {redirectTo(QString())}, UpdateDownloadFailure::network, u"#1: redirect without location"_s, 1},
      {"empty location", {redirectTo(u""_s)}, UpdateDownloadFailure::network, u"#1: redirect without location"_s, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Kit t;
    t.transport->script(kA, {c.firstHops.first()});
    for (int i = 1; i <= 5; ++i) {
      const QString hop = u"https://a.example/hop/"_s + QString::number(i);
      if (i < c.firstHops.size()) t.transport->script(hop, {c.firstHops.at(i)});
      else t.transport->on(hop, FakeTransport::fileServer(content));
    }
    t.transport->on(u"https://a.example/files/x.dmg"_s, FakeTransport::fileServer(content));
    const Outcome o = t.download({kA});
    if (c.kind) {
      EXPECT_EQ(o.kind, c.kind);
      EXPECT_TRUE(o.detail.contains(c.detail)) << o.detail.toStdString();
      EXPECT_EQ(t.transport->requests.size(), 3 * c.requestsPerAttempt);
    } else {
      t.expectPackage(o, content);
      EXPECT_EQ(t.transport->requests.size(), c.requestsPerAttempt);
    }
    EXPECT_EQ(t.transport->open, 0);
  }
}

TEST_F(DownloaderTest, SixthRedirectInARowFails) {
  for (int i = 0; i <= 6; ++i) {
    const QString from = i == 0 ? kA : u"https://a.example/hop/"_s + QString::number(i);
    FakeReply r;
    r.status = i % 2 == 0 ? 301 : 307;
    r.header(u"Location"_s, u"/hop/"_s + QString::number(i + 1));
    transport->script(from, {r});
  }
  const Outcome o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::network);
  EXPECT_TRUE(o.detail.contains(u"#1: too many redirects")) << o.detail.toStdString();
  EXPECT_EQ(transport->requests.size(), 18);
}

// ---------------------------------------------------------------- the body

TEST_F(DownloaderTest, SurplusBytesAreCutAtTheAnnouncedSize) {
  const QByteArray content = randomBytes(50000);
  FakeReply r;
  r.header(u"ETag"_s, QString::fromLatin1(etagOf(content)));
  r.chunks = chunked(content + randomBytes(30000, 3), 16384);
  transport->script(kA, {r});
  const Outcome o = download({kA});
  expectPackage(o, content);
  EXPECT_EQ(downloader().byteCounter(), 50000);
  EXPECT_EQ(transport->aborts, 1);
  EXPECT_EQ(reports.last(), std::make_pair(qint64(50000), qint64(50000)));
}

TEST_F(DownloaderTest, SilenceShortBodiesAndStreamErrorsResume) {
  const QByteArray content = randomBytes(100000);
  struct Case {
    const char *name;
    FakeReply::Ending ending;
    QString entry;
    Millis failedAfter;  // virtual time the first attempt took
  } cases[] = {
      {"idle", FakeReply::Ending::stall, u"#1: idle timeout"_s, 30s},
      {"short body", FakeReply::Ending::end, u"#1: short body (49152/100000)"_s, 0ms},
      {"stream error", FakeReply::Ending::error, u"#1: stream: SocketException"_s, 0ms},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Kit t;
    FakeReply first;
    first.header(u"ETag"_s, QString::fromLatin1(etagOf(content)));
    first.chunks = chunked(content.left(49152), 16384);
    first.ending = c.ending;
    FakeReply rest = FakeTransport::fileServer(content)(FakeRequest{QUrl(kA), {}, etagOf(content), 49152});
    t.transport->script(kA, {first, rest});
    const Outcome o = t.download({kA});
    t.expectPackage(o, content);
    const auto requests = t.transport->requests;
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(1).rangeStart, 49152);
    EXPECT_EQ(requests.at(1).ifRange, etagOf(content));
    EXPECT_EQ(t.transport->open, 0);
    EXPECT_GE(t.took, c.failedAfter + 2s);
    EXPECT_LT(t.took, c.failedAfter + 3s);
  }
  // The entries themselves, when every attempt fails.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Kit t;
    FakeReply first;
    first.header(u"ETag"_s, QString::fromLatin1(etagOf(content)));
    first.chunks = chunked(content.left(49152), 16384);
    first.ending = c.ending;
    t.transport->script(kA, {first, statusReply(500)});
    const Outcome o = t.download({kA});
    EXPECT_EQ(o.kind, UpdateDownloadFailure::network);
    EXPECT_TRUE(o.detail.contains(c.entry)) << o.detail.toStdString();
    // The bytes that came stay for the next download.
    EXPECT_EQ(t.read(u".part"_s), content.left(49152));
    EXPECT_EQ(t.read(u".part.etag"_s), etagOf(content));
  }
}

TEST_F(DownloaderTest, CancelDuringTheBodyKeepsThePart) {
  const QByteArray content = randomBytes(200000);
  FakeReply r;
  r.header(u"ETag"_s, QString::fromLatin1(etagOf(content)));
  r.chunks = chunked(content, 10000);
  r.chunkGap = 10ms;
  transport->script(kA, {r});
  clock.callAfter(55ms, nullptr, [this] { token->cancel(); });
  const Outcome o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::cancelled);
  EXPECT_EQ(o.detail, QString());
  EXPECT_EQ(transport->aborts, 1);
  EXPECT_EQ(transport->open, 0);
  EXPECT_EQ(read(u".part"_s), content.left(50000));
  EXPECT_EQ(read(u".part.etag"_s), etagOf(content));
  EXPECT_FALSE(has());
}

TEST_F(DownloaderTest, CancelBeforeTheAnswerAbortsItWhenItComes) {
  FakeReply r = FakeTransport::fileServer(randomBytes(1000))(FakeRequest{});
  r.headerDelay = 5s;
  transport->script(kA, {r});
  clock.callAfter(1s, nullptr, [this] { token->cancel(); });
  const Outcome o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::cancelled);
  EXPECT_EQ(took, 1s);
  run(sleepFor(5s));
  EXPECT_EQ(transport->aborts, 1);
  EXPECT_EQ(transport->open, 0);
}

TEST_F(DownloaderTest, CancelDuringThePauseEndsIt) {
  transport->script(kA, {statusReply(500)});
  clock.callAfter(500ms, nullptr, [this] { token->cancel(); });
  const Outcome o = download({kA});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::cancelled);
  EXPECT_EQ(took, 500ms);
  EXPECT_EQ(transport->requests.size(), 1);
}

TEST_F(DownloaderTest, ProgressComesEvery256KiBPlusFirstAndLast) {
  const QByteArray content = randomBytes(1 << 20);
  transport->on(kA, FakeTransport::fileServer(content, {}, {}, 16384));
  expectPackage(download({kA}), content);
  const QList<std::pair<qint64, qint64>> expected{
      {0, 1 << 20}, {262144, 1 << 20}, {524288, 1 << 20}, {786432, 1 << 20}, {1 << 20, 1 << 20}};
  EXPECT_EQ(reports, expected);
}

// ---------------------------------------------------------------- sites

TEST_F(DownloaderTest, OneSiteIsNotProbed) {
  const QByteArray content = randomBytes(2000);
  transport->on(kA, FakeTransport::fileServer(content));
  expectPackage(download({kA}), content);
  EXPECT_EQ(transport->requests.size(), 1);
  EXPECT_FALSE(lines.join(u'\n').contains(u"probe"));
}

TEST_F(DownloaderTest, TheFastestSiteGoesFirst) {
  const QByteArray content = randomBytes(2000);
  auto slow = [&](Millis delay) {
    auto serve = FakeTransport::fileServer(content);
    return [serve, delay](const FakeRequest &r) {
      FakeReply reply = serve(r);
      reply.headerDelay = delay;
      return reply;
    };
  };
  transport->on(kA, slow(300ms));
  transport->on(kB, slow(100ms));
  expectPackage(download({kA, kB}), content);
  EXPECT_TRUE(lines.contains(u"download: fastest site https://b.example/d/app/v/1.4.2/macos"));
  // B: the probe and the download; A: the probe alone, aborted when it came.
  EXPECT_EQ(transport->requestsTo(kB).size(), 2);
  EXPECT_EQ(transport->requestsTo(kA).size(), 1);
  run(sleepFor(1s));
  EXPECT_EQ(transport->open, 0);
}

TEST_F(DownloaderTest, ARedirectIntoTheDownloadApiWinsTheProbe) {
  const QByteArray content = randomBytes(2000);
  FakeReply toApi;
  toApi.status = 302;
  toApi.header(u"Location"_s, u"/api/download/macos-1.4.2.dmg?sig=1"_s);
  transport->script(kB, {toApi});
  transport->on(u"https://b.example/api/download/macos-1.4.2.dmg?sig=1"_s, FakeTransport::fileServer(content));
  auto slowA = FakeTransport::fileServer(content);
  transport->on(kA, [slowA](const FakeRequest &r) {
    FakeReply reply = slowA(r);
    reply.headerDelay = 200ms;
    return reply;
  });
  expectPackage(download({kA, kB}), content);
  EXPECT_TRUE(lines.contains(u"download: fastest site https://b.example/d/app/v/1.4.2/macos"));
  // The probe never asked the API itself; the download did.
  EXPECT_EQ(transport->requestsTo(u"https://b.example/api/download/macos-1.4.2.dmg?sig=1"_s).size(), 1);
}

TEST_F(DownloaderTest, WithoutAWinnerTheSitesGoInOrder) {
  const QByteArray content = randomBytes(2000);
  // No probe answers within 10 s; the downloads themselves answer at once.
  FakeReply hang = FakeTransport::fileServer(content)(FakeRequest{});
  hang.headerDelay = 60s;
  FakeReply fine = FakeTransport::fileServer(content)(FakeRequest{});
  transport->script(kA, {hang, fine});
  transport->script(kB, {hang, fine});
  expectPackage(download({kA, kB}), content);
  EXPECT_TRUE(lines.contains(u"download: no site answered the probe, trying in order"));
  EXPECT_EQ(transport->requestsTo(kA).size(), 2);
  EXPECT_EQ(took, 10s + 1ms);

  // Every site says no at once: no waiting, both tried, all not found.
  Kit t;
  const Outcome o = t.download({kA, kB});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::notFound);
  EXPECT_EQ(o.detail,
            u"https://a.example/d/app/v/1.4.2/macos #1: HTTP 404; https://b.example/d/app/v/1.4.2/macos "
            u"#1: HTTP 404");
  EXPECT_TRUE(t.lines.contains(u"download: no site answered the probe, trying in order"));
  EXPECT_EQ(t.took, 0ms);
}

TEST_F(DownloaderTest, CancelDuringTheRace) {
  FakeReply hang = FakeTransport::fileServer(randomBytes(100))(FakeRequest{});
  hang.headerDelay = 60s;
  transport->script(kA, {hang});
  transport->script(kB, {hang});
  clock.callAfter(3s, nullptr, [this] { token->cancel(); });
  const Outcome o = download({kA, kB});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::cancelled);
  EXPECT_EQ(took, 3s);
}

TEST_F(DownloaderTest, PanelSiteComesFirstAndGetsOneTryWithoutBytes) {
  const QByteArray content = randomBytes(3000);
  transport->script(kPanel, {statusReply(502)});
  transport->on(kA, FakeTransport::fileServer(content));
  expectPackage(download({kA}, {kPanel}), content);
  EXPECT_EQ(transport->requestsTo(kPanel).size(), 1);
  EXPECT_EQ(lines.first(), u"download: panel site https://panel.example/d/app/v/1.4.2/macos");
  EXPECT_LT(took, 1s);  // no pause before the next site

  // A panel site that delivered bytes before failing is tried again, and resumes.
  Kit t;
  t.transport->on(kPanel, FakeTransport::fileServer(content, {}, {1000}, 500));
  t.transport->on(kA, FakeTransport::fileServer(randomBytes(3000, 5)));
  t.expectPackage(t.download({kA}, {kPanel}), content);
  ASSERT_EQ(t.transport->requestsTo(kPanel).size(), 2);
  EXPECT_EQ(t.transport->requestsTo(kPanel).at(1).rangeStart, 1000);
  EXPECT_TRUE(t.transport->requestsTo(kA).isEmpty());
}

TEST_F(DownloaderTest, NotFoundOnlyWhenEverySiteSaysSo) {
  transport->script(kPanel, {statusReply(410)});
  transport->script(kA, {statusReply(404)});
  Outcome o = download({kA}, {kPanel});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::notFound);

  Kit t;
  t.transport->script(kPanel, {statusReply(410)});
  t.transport->script(kA, {failingReply(u"TlsException"_s)});
  o = t.download({kA}, {kPanel});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::network);
  EXPECT_EQ(o.detail,
            u"https://panel.example/d/app/v/1.4.2/macos #1: HTTP 410; "
            u"https://a.example/d/app/v/1.4.2/macos #1: TlsException; "
            u"https://a.example/d/app/v/1.4.2/macos #2: TlsException; "
            u"https://a.example/d/app/v/1.4.2/macos #3: TlsException");
}

// ---------------------------------------------------------------- blame

TEST_F(DownloaderTest, BadBytesBlameTheirSiteWhichIsLeftOut) {
  const QByteArray content = randomBytes(40000);
  // A announces the right file and sends other bytes; it also answers first.
  transport->on(kA, FakeTransport::fileServer(damaged(content), etagOf(content)));
  auto good = FakeTransport::fileServer(content);
  transport->on(kB, [good](const FakeRequest &r) {
    FakeReply reply = good(r);
    reply.headerDelay = 100ms;
    return reply;
  });
  expectPackage(download({kA, kB}), content);
  EXPECT_TRUE(
      lines.contains(u"downloaded file failed verification (from https://a.example/d/app/v/1.4.2/macos); deleting"));
  // The second pass has one site left: no probe, B downloads from zero.
  EXPECT_EQ(transport->requestsTo(kA).size(), 2);
  EXPECT_EQ(transport->requestsTo(kB).size(), 2);
  EXPECT_EQ(transport->requestsTo(kB).last().rangeStart, 0);
}

TEST_F(DownloaderTest, APartMadeBySeveralSitesBlamesThemAllThenEachTriesAlone) {
  const QByteArray content = randomBytes(40000);
  // A wins the race, sends 10000 bad bytes and breaks off, then fails; B resumes with good bytes.
  int aCalls = 0;
  const QByteArray etag = etagOf(content);
  const QByteArray bad = damaged(content.left(10000));
  transport->on(kA, [&aCalls, etag, bad](const FakeRequest &) {
    ++aCalls;
    FakeReply reply;
    reply.header(u"ETag"_s, QString::fromLatin1(etag));
    if (aCalls == 1) return reply;  // the probe
    if (aCalls == 2) {
      reply.chunks = chunked(bad, 5000);
      reply.ending = FakeReply::Ending::error;
      return reply;
    }
    return statusReply(500);
  });
  auto good = FakeTransport::fileServer(content);
  transport->on(kB, [good](const FakeRequest &r) {
    FakeReply reply = good(r);
    reply.headerDelay = 100ms;
    return reply;
  });
  expectPackage(download({kA, kB}), content);
  EXPECT_TRUE(
      lines.contains(u"downloaded file failed verification (from https://a.example/d/app/v/1.4.2/macos + "
                     u"https://b.example/d/app/v/1.4.2/macos); deleting"));
  const auto bRequests = transport->requestsTo(kB);
  EXPECT_EQ(bRequests.at(1).rangeStart, 10000);  // resumed A's part
  EXPECT_EQ(bRequests.last().rangeStart, 0);     // alone, from a fresh part
}

TEST_F(DownloaderTest, WhenEveryPackageIsBadTheDownloadIsCorrupt) {
  const QByteArray content = randomBytes(40000);
  transport->on(kA, FakeTransport::fileServer(damaged(content), etagOf(content)));
  transport->on(kB, FakeTransport::fileServer(damaged(content), etagOf(content)));
  const Outcome o = download({kA, kB});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::corrupt);
  EXPECT_EQ(o.detail, u"size/sha256 mismatch");
  EXPECT_FALSE(has(u".part"_s));
  EXPECT_FALSE(has());
}

// ---------------------------------------------------------------- disk full

TEST_F(DownloaderTest, AFullDiskEndsTheDownloadAtOnce) {
  const QByteArray content = randomBytes(40000);
  QDir().mkpath(dir());
  ASSERT_TRUE(QFile::link(u"/dev/full"_s, path(u".part"_s)));
  put(u".part.etag"_s, etagOf(content));
  transport->on(kPanel, FakeTransport::fileServer(content));
  transport->on(kA, FakeTransport::fileServer(content));
  const Outcome o = download({kA}, {kPanel});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::diskFull);
  EXPECT_EQ(o.detail, u"write: " + QString::number(ENOSPC));
  EXPECT_EQ(transport->requestsTo(kPanel).size(), 1);
  EXPECT_TRUE(transport->requestsTo(kA).isEmpty());
  EXPECT_EQ(transport->open, 0);
}

// ---------------------------------------------------------------- secrets

TEST_F(DownloaderTest, NoQueryOrUserInformationReachesALineOrAnError) {
  const QString a = u"https://user:hunter2@a.example/d/app/v/1.4.2/macos?token=SECRET#frag"_s;
  const QString b = u"https://b.example:8443/d/app/v/1.4.2/macos?token=SECRET"_s;
  const QString panel = u"https://panel.example/d/app/v/1.4.2/macos?auth=SECRET"_s;
  const QByteArray content = randomBytes(1000);
  transport->on(QUrl(a).toString(), FakeTransport::fileServer(damaged(content), etagOf(content)));
  FakeReply offSite;
  offSite.status = 302;
  offSite.header(u"Location"_s, u"https://evil.example/x?token=SECRET"_s);
  transport->script(QUrl(b).toString(), {offSite});
  transport->script(QUrl(panel).toString(), {statusReply(503)});
  const Outcome o = download({a, b}, {panel});
  EXPECT_EQ(o.kind, UpdateDownloadFailure::corrupt);
  const QString all = lines.join(u'\n') + u'\n' + o.detail;
  for (const char16_t *secret : {u"SECRET", u"hunter2", u"user", u"frag", u"?"})
    EXPECT_FALSE(all.contains(secret)) << all.toStdString();
  EXPECT_TRUE(all.contains(u"https://b.example:8443/d/app/v/1.4.2/macos #1: redirect off-site (evil.example)"))
      << all.toStdString();
}

}  // namespace
