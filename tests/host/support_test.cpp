// The support chat: the page opened in the browser is built from the
// arguments of `open`, and only http or https pages are opened.
#include "app_side.h"
#include "core/host_methods.h"
#include "services/support_service.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::hosttest;
using namespace Qt::StringLiterals;

namespace {

namespace sa = host::support::arg;

// The values hold "+", "&", "=", blanks and Chinese, which would split or change the query if they
// were not encoded.
HostValue openArgs(QStringView websiteId, QStringView greetBase) {
  return HostValue::map(
      {{sa::websiteId, websiteId},
       {sa::greetBase, greetBase},
       {sa::email, u"a+b@x.io"},
       {sa::nickname, u"a+b"},
       {sa::meta,
        HostValue::map({{u"client", u"Quillon/0.1.0 (macOS)"}, {u"brand", u"Q&A=VPN"}, {u"plan", u"无套餐"}})}});
}

class SupportTest : public ::testing::Test {
 protected:
  SupportTest() {
    // This opener stands in for the browser: it records the URL and reports whatever openerWorks
    // holds at the time of the call, so a test can change the outcome after installation.
    SupportService([this](const QUrl &url) {
      opened << url;
      return openerWorks;
    }).install(endpoint);
  }
  Answer open(const HostValue &args) { return app.call(host::kSupportChannel, host::support::open, args); }

  HostEndpoint endpoint;
  AppSide app{endpoint};
  QList<QUrl> opened;
  bool openerWorks = true;
};

}  // namespace

TEST_F(SupportTest, OpensTheChatPageWithTheAccountDetails) {
  // Blanks around both texts must be trimmed, and the base has a query of its own, so the new
  // items have to join `lang=zh` rather than replace it.
  EXPECT_EQ(open(openArgs(u" site-1 ", u" https://chat.example.com/greet?lang=zh ")).value, HostValue(true));
  ASSERT_EQ(opened.size(), 1);
  const QUrl url = opened[0];
  EXPECT_EQ(url.scheme(), u"https"_s);
  EXPECT_EQ(url.host(), u"chat.example.com"_s);
  EXPECT_EQ(url.path(), u"/greet"_s);
  const QUrlQuery q(url);
  EXPECT_EQ(q.queryItemValue(u"lang"_s), u"zh"_s);
  EXPECT_EQ(q.queryItemValue(u"website_id"_s), u"site-1"_s);
  EXPECT_EQ(q.queryItemValue(u"email"_s, QUrl::FullyDecoded), u"a+b@x.io"_s);
  EXPECT_EQ(q.queryItemValue(u"nickname"_s, QUrl::FullyDecoded), u"a+b"_s);
  EXPECT_EQ(q.queryItemValue(u"meta.brand"_s, QUrl::FullyDecoded), u"Q&A=VPN"_s);
  EXPECT_EQ(q.queryItemValue(u"meta.plan"_s, QUrl::FullyDecoded), u"无套餐"_s);
  EXPECT_EQ(q.queryItemValue(u"meta.client"_s, QUrl::FullyDecoded), u"Quillon/0.1.0 (macOS)"_s);
  // A "+" left bare would reach the page as a blank.
  EXPECT_TRUE(url.toString(QUrl::FullyEncoded).contains(u"email=a%2Bb%40x.io"_s)) << url.toString().toStdString();

  // Without an e-mail (signed out) the page still opens, without those items.
  const HostValue plain = HostValue::map({{sa::websiteId, u"site-1"}, {sa::greetBase, u"http://chat.example.com"}});
  EXPECT_EQ(open(plain).value, HostValue(true));
  ASSERT_EQ(opened.size(), 2);
  // The whole query is compared, so even an empty `email=` or `meta` item would be noticed.
  EXPECT_EQ(opened[1].query(), u"website_id=site-1"_s);
}

TEST_F(SupportTest, NothingIsOpenedWithoutASiteIdOrAWebPage) {
  const std::pair<QStringView, QStringView> cases[] = {
      {u"", u"https://chat.example.com/"},
      {u"   ", u"https://chat.example.com/"},
      {u"site-1", u""},
      {u"site-1", u"javascript:alert(1)"},
      {u"site-1", u"file:///etc/passwd"},
      {u"site-1", u"ftp://chat.example.com/"},
      {u"site-1", u"quillon://open"},
      {u"site-1", u"https://"},
      {u"site-1", u"chat.example.com/greet"},
  };
  for (const auto &[id, base] : cases) {
    const Answer a = open(openArgs(id, base));
    // A refused page is a normal answer of false, not an error; comparing the value also rules out
    // an error or a timeout, which would leave it unset.
    EXPECT_EQ(a.value, HostValue(false)) << base.toString().toStdString() << ": " << a;
  }
  // Checked before the next case, where the opener records the URL although it reports failure.
  EXPECT_TRUE(opened.isEmpty());

  // The arguments are good from here on, so false can only come from the opener.
  openerWorks = false;
  EXPECT_EQ(open(openArgs(u"site-1", u"https://chat.example.com/")).value, HostValue(false))
      << "a browser that would not start is not an opened chat";
}

TEST_F(SupportTest, ArgumentsOfTheWrongKindAreAnError) {
  // Each case has one thing wrong: a list for the map, a number as site id, a boolean e-mail, a
  // text as meta, and a number inside meta. The last three have a usable id and page, so optional
  // arguments must be checked before anything is opened.
  const HostValue cases[] = {
      HostValue::list({u"site-1"}),
      HostValue::map({{sa::websiteId, 7}, {sa::greetBase, u"https://chat.example.com/"}}),
      HostValue::map({{sa::websiteId, u"site-1"}, {sa::greetBase, u"https://chat.example.com/"}, {sa::email, true}}),
      HostValue::map({{sa::websiteId, u"site-1"}, {sa::greetBase, u"https://chat.example.com/"}, {sa::meta, u"x"}}),
      HostValue::map({{sa::websiteId, u"site-1"},
                      {sa::greetBase, u"https://chat.example.com/"},
                      {sa::meta, HostValue::map({{u"traffic_used", 3}})}}),
  };
  for (const HostValue &args : cases) {
    const Answer a = open(args);
    EXPECT_TRUE(a.isError() && a.code == u"bad_args") << args.toDebugString().toStdString() << ": " << a;
  }
  EXPECT_TRUE(opened.isEmpty());
  // Reset needs no arguments and answers with null.
  const Answer reset = app.call(host::kSupportChannel, host::support::reset, HostValue());
  EXPECT_TRUE(reset.isValue() && reset.value.isNull()) << reset;
}
