// Without libcurl (it is loaded on first use, never at launch): the second
// engine fails at once and says why in the log, once; the system engine
// serves as before. A process of its own: libcurl, once loaded, stays.
#include "net_fixture.h"

#include "net/curl_api.h"

#include <QCoro/QCoroTask>

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;

namespace {

class WithoutCurl : public NetTest {};

TEST_F(WithoutCurl, TheSecondEngineFailsAtOnceAndTheFirstServes) {
  quillon_curl_set_library_for_testing("libquillon_no_such_curl.so.4");
  TestHttpServer server;
  ScriptedReply ok;
  ok.status = 200;
  ok.body = "ok";
  server.script("/x", {ok});

  // An IP literal goes through the second engine alone.
  const auto viaIo =
      runNet(robustRequestReply(q(server.url("/x", "127.0.0.1")), {}, u"GET"_s, std::nullopt, collect()));
  EXPECT_FALSE(viaIo.has_value());
  EXPECT_EQ(diag, (QStringList{u"io-ERR(第1次) libcurl 不可用"_s, u"io-ERR(第2次) libcurl 不可用"_s}));
  EXPECT_EQ(server.requestCount("/x"), 0);

  diag.clear();
  const auto viaSys =
      runNet(robustRequestReply(q(server.url("/x", "localhost")), {}, u"GET"_s, std::nullopt, collect()));
  ASSERT_TRUE(viaSys.has_value());
  EXPECT_EQ(viaSys->body, u"ok"_s);
  EXPECT_EQ(diag, (QStringList{u"sys HTTP200 len=2"_s}));

  EXPECT_FALSE(quillon_curl_available());
  const QStringList failed = diagLog.filter(u"网络: libcurl 载入失败,备用通道不可用: "_s);
  ASSERT_EQ(failed.size(), 1) << diagLog.join(u'\n').toStdString();
  EXPECT_TRUE(failed[0].contains(u"libquillon_no_such_curl.so.4"_s)) << failed[0].toStdString();
}

}  // namespace
