// Answers and their one cap: the HTTP layer unpacks compressed ones itself,
// never past the cap, and off the event loop; a compressed bomb, a body that
// never ends and one that announces more than the cap are no answer at all,
// on either engine.
#include "net_fixture.h"

#include "core/worker.h"
#include "net/answer_body.h"
#include "worker_hold.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>

#include <zlib.h>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;

namespace {

// `bytes` packed as gzip (windowBits 31), zlib (15) or raw deflate (-15).
std::string packed(const std::string &bytes, int windowBits = 31) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

QByteArray qb(const std::string &s) { return QByteArray::fromStdString(s); }

// 10 MB of zeros: what a compressed bomb holds.
std::string zeros() {
  std::string out;
  out.resize(10'000'000);
  return out;
}

TEST(AnswerBody, UnpacksTheThreeEncodingsUpToTheCap) {
  const std::string text = "trojan://p@127.0.0.1:1#A\nss://YWVzLTEyOC1nY206cA@127.0.0.1:2#B\n";
  struct Case {
    const char *name;
    QByteArray bytes;
    QByteArray encoding;
    std::optional<QString> text;  // none: a failure
  };
  const std::string gz = packed(text);
  const QList<Case> cases = {
      {"gzip", qb(gz), "gzip", QString::fromStdString(text)},
      {"x-gzip, any case and blanks", qb(gz), " X-GZIP ", QString::fromStdString(text)},
      {"deflate (zlib)", qb(packed(text, 15)), "deflate", QString::fromStdString(text)},
      {"deflate (raw)", qb(packed(text, -15)), "deflate", QString::fromStdString(text)},
      {"identity", qb(text), "identity", QString::fromStdString(text)},
      {"an unknown encoding stays as it came", qb(text), "br", QString::fromStdString(text)},
      {"empty", QByteArray(), "gzip", QString()},
      {"cut short", qb(gz.substr(0, gz.size() / 2)), "gzip", std::nullopt},
      {"not gzip", qb(text), "gzip", std::nullopt},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const AnswerBody b = readAnswerBody(k.bytes, k.encoding);
    EXPECT_EQ(b.failure.has_value(), !k.text.has_value()) << b.failure.value_or(QString()).toStdString();
    if (k.text) EXPECT_EQ(b.text, *k.text);
  }

  // The cap counts what is unpacked: exactly at it passes, a byte more fails.
  const std::string full(4096, 'a');
  EXPECT_EQ(readAnswerBody(qb(packed(full)), "gzip", 4096).text.size(), 4096);
  const AnswerBody over = readAnswerBody(qb(packed(full + "a")), "gzip", 4096);
  ASSERT_TRUE(over.failure);
  EXPECT_TRUE(over.text.isEmpty());
  // 10 MB of zeros in about 10 kB: past the default cap.
  const std::string bomb = packed(zeros());
  EXPECT_LT(bomb.size(), 20'000u);
  EXPECT_TRUE(readAnswerBody(qb(bomb), "gzip").failure);

  // Malformed UTF-8 is replaced and said so, also a sequence cut at the end.
  for (const QByteArray &bytes : {QByteArray("caf\xe9!"), QByteArray("caf\xe9")}) {
    const AnswerBody latin = readAnswerBody(bytes, QByteArray());
    EXPECT_TRUE(latin.malformed);
    EXPECT_TRUE(latin.text.startsWith(u"caf\uFFFD")) << latin.text.toStdString();
  }
}

TEST(AnswerBody, CompressedOrLongBodiesAreReadOffTheEventLoop) {
  EXPECT_TRUE(answerBodyIsHeavy(200, "gzip"));
  EXPECT_TRUE(answerBodyIsHeavy(2 * 1024 * 1024, ""));
  EXPECT_FALSE(answerBodyIsHeavy(200, ""));
  EXPECT_FALSE(answerBodyIsHeavy(0, "gzip"));
}

class CompressedAnswers : public NetTest {
 protected:
  static ScriptedReply gzipped(const std::string &bytes) {
    ScriptedReply r;
    r.body = packed(bytes);
    r.contentType = "application/octet-stream";  // so the server packs nothing again
    r.headers = {{"Content-Encoding", "gzip"}};
    return r;
  }
};

TEST_F(CompressedAnswers, AreUnpackedOnBothEnginesAndABombIsNoAnswer) {
  const std::string text = "trojan://p@127.0.0.1:1#A\n";
  TestHttpServer server;
  server.script("/packed", {gzipped(text)});
  server.script("/bomb", {gzipped(zeros())});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const auto answer = runNet(robustRequestReply(q(server.url("/packed", host))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, QString::fromStdString(text));

    // Past the cap: no answer, and no other attempt or engine brings it again.
    diag.clear();
    const HttpOutcome bomb =
        runNet(robustRequestOutcome(q(server.url("/bomb", host)), {}, u"GET"_s, std::nullopt, collect(), {}));
    EXPECT_FALSE(bomb.reply) << bomb.reply->body.size();
    EXPECT_TRUE(bomb.tooLarge);
    ASSERT_EQ(diag.size(), 1) << diag.join(u" | "_s).toStdString();
    EXPECT_TRUE(diag[0].contains(u"8 MB"_s)) << diag[0].toStdString();
    EXPECT_EQ(server.requestCount("/bomb"), std::string(host) == "localhost" ? 1 : 2);
    closeEngines();
  }
  // The system engine asks for what it unpacks itself; the socket engine
  // asks for nothing (and unpacks what comes packed all the same).
  for (const RecordedRequest &r : server.requests())
    EXPECT_TRUE(r.header("accept-encoding") == "gzip, deflate" || r.headers.count("accept-encoding") == 0)
        << r.header("accept-encoding");
}

ScriptedReply streamed(int64_t bytes, bool chunked = false) {
  ScriptedReply r;
  r.body = "x";
  r.streamBytes = bytes;
  r.chunked = chunked;
  return r;
}

// One cap on every answer as it arrives, on both engines: a body that never
// ends, one a byte past the cap, and one that announces 1 GiB (refused at its
// headers: its body stalls after a kilobyte, which a reader to the cap would
// wait on) end the request at once with nothing, after that one attempt,
// with nothing left open, also with a budget that would keep a late answer.
// One at the cap, with or without its length, is an answer.
TEST_F(CompressedAnswers, AnAnswerPastTheCapEndsTheRequestOnEitherEngine) {
  ScriptedReply announced = streamed(1LL << 30);
  announced.bodyCutAt = 1000;
  announced.stallAtCut = true;
  const std::vector<std::pair<const char *, ScriptedReply>> tooLarge = {
      {"endless", streamed(-1)},
      {"a byte past the cap", streamed(kMaxUnpackedBytes + 1, true)},
      {"1 GiB announced", announced},
  };
  for (const auto &[host, engine] : {std::pair{"localhost", u"sys"_s}, std::pair{"127.0.0.1", u"io"_s}}) {
    for (const auto &[name, reply] : tooLarge) {
      SCOPED_TRACE(std::string(name) + " on " + host);
      diag.clear();
      TestHttpServer server;
      server.script("/big", {reply});
      const auto start = clock.elapsed();
      const HttpOutcome outcome = runNet(robustRequestOutcome(q(server.url("/big", host)), {}, u"GET"_s, std::nullopt,
                                                              collect(), HttpRequestOptions{.budget = Millis(30000)}));
      EXPECT_FALSE(outcome.reply);
      EXPECT_TRUE(outcome.tooLarge);
      EXPECT_TRUE(outcome.mayHaveReachedServer);
      EXPECT_FALSE(outcome.timedOut);
      EXPECT_EQ(outcome.note, engine + u"-ERR(第1次) 回应太大(超过 8 MB 上限)"_s);
      EXPECT_EQ(diag.size(), 1) << diag.join(u" | "_s).toStdString();
      EXPECT_EQ(server.requestCount("/big"), 1);
      EXPECT_EQ(clock.elapsed(), start) << "nothing waited for a limit";
      EXPECT_EQ(httpAttemptsInFlight(), 0);
      server.releaseHeld();
      closeEngines();
    }
    // One engine, once: the same.
    TestHttpServer server;
    server.script("/big", {streamed(-1)});
    HttpRequestOptions single;
    single.singleEngine = 0;
    const HttpOutcome once =
        runNet(robustRequestOutcome(q(server.url("/big", host)), {}, u"GET"_s, std::nullopt, collect(), single));
    EXPECT_FALSE(once.reply);
    EXPECT_TRUE(once.tooLarge);
    // At the cap: an answer.
    for (const bool chunked : {false, true}) {
      server.script("/full", {streamed(kMaxUnpackedBytes, chunked)});
      const auto full = runNet(robustRequestReply(q(server.url("/full", host))));
      ASSERT_TRUE(full) << host << (chunked ? " chunked" : "");
      EXPECT_EQ(full->body.size(), kMaxUnpackedBytes);
    }
    closeEngines();
  }
}

// While the background worker is busy, a packed answer waits for it: it is
// unpacked there, not between two turns of the event loop. A short plain one
// does not wait.
TEST_F(CompressedAnswers, AreUnpackedOnTheBackgroundWorker) {
  const std::string text = "trojan://p@127.0.0.1:1#A\n";
  TestHttpServer server;
  server.script("/packed", {gzipped(text)});
  ScriptedReply plain;
  plain.body = text;
  server.script("/plain", {plain});
  const auto fetch = [&](const char *path, std::optional<HttpReply> &out, bool &done) -> QCoro::Task<> {
    out = co_await robustRequestReply(q(server.url(path, "127.0.0.1")));
    done = true;
  };
  const auto pumpFor = [](const std::function<bool()> &until, int ms) {
    QElapsedTimer t;
    t.start();
    while (!until() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return until();
  };

  testkit::WorkerHold hold;
  std::optional<HttpReply> packedAnswer, plainAnswer;
  bool packedDone = false, plainDone = false;
  spawn(fetch("/packed", packedAnswer, packedDone));
  spawn(fetch("/plain", plainAnswer, plainDone));
  EXPECT_TRUE(pumpFor([&] { return plainDone; }, 5000)) << "a short plain answer is read at once";
  EXPECT_FALSE(pumpFor([&] { return packedDone; }, 300)) << "the packed one waits for the worker";
  hold.release();
  ASSERT_TRUE(pumpFor([&] { return packedDone; }, 5000));
  ASSERT_TRUE(packedAnswer);
  EXPECT_EQ(packedAnswer->body, QString::fromStdString(text));
}

}  // namespace
