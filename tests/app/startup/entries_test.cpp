// The support chat entry and bridge, the website entry with an injected URL
// opener and probe.
#include "startup_fixture.h"

#include "brand_config.h"
#include "l10n/loc.h"
#include "net_client.h"
#include "services/support_bridge.h"
#include "support_entry.h"
#include "ui/snack_bar.h"
#include "website_entry.h"

#include <QLabel>
#include <QWidget>

#include <memory>

using namespace quillon;
using namespace quillon::testkit;
namespace sp = quillon::host::support;

namespace {

// Tests the two ways out of the app, the support chat and the website, with their outside effects
// replaced. The chat tests let a fake host answer the open call, then read back the arguments it
// received or look for the snack bar that reports a failure. The website tests inject an opener
// and a probe that record the URLs they are given. Stored sign-in data feeds the chat arguments,
// so it must be saved before SupportEntry::open() is run.
class SupportTest : public StartupAreaTest {
 protected:
  SupportTest() {
    resetNetClientForTest();
    config.appName = QStringLiteral("Quillon");
    // The spaces around this id and the greeting base are there to show that both are trimmed
    // before they reach the host.
    config.crispId = QStringLiteral("  site-123 ");
    config.crispGreetBase = QStringLiteral(" https://chat.example/ ");
    host.on(host::kSupportChannel, sp::open, FakeAnswer::value(true));
  }

  // Needs at least one earlier open call, since it reads the arguments of the last one.
  HostValue openArgs() const { return host.lastCall(host::kSupportChannel, sp::open)->args; }

  BrandConfig config = BrandConfig::fallback();
};

TEST_F(SupportTest, BridgeAnswersTrueOnlyForTheHostsTrue) {
  EXPECT_TRUE(run(SupportBridge::open(QStringLiteral("a@b.c"), QStringLiteral(" https://g/ "), {}, QStringLiteral("a"),
                                      QStringLiteral(" id "))));
  EXPECT_EQ(openArgs().value(sp::arg::websiteId).toString(), u"id");
  EXPECT_EQ(openArgs().value(sp::arg::greetBase).toString(), u"https://g/");

  // An id that is blank after trimming gives false without asking the host, so the call count
  // stays at 1.
  EXPECT_FALSE(run(SupportBridge::open({}, {}, {}, {}, QStringLiteral("   "))));
  EXPECT_EQ(host.callCount(host::kSupportChannel, sp::open), 1);

  // The text "true" is not the boolean true and counts as a failure. A host error and a missing
  // implementation also become false and are not thrown to the caller.
  host.on(host::kSupportChannel, sp::open, FakeAnswer::value(QStringLiteral("true")));
  EXPECT_FALSE(run(SupportBridge::open({}, {}, {}, {}, QStringLiteral("id"))));
  host.on(host::kSupportChannel, sp::open, FakeAnswer::error(QStringLiteral("chat_failed")));
  EXPECT_FALSE(run(SupportBridge::open({}, {}, {}, {}, QStringLiteral("id"))));
  host.on(host::kSupportChannel, sp::open, FakeAnswer::notImplemented());
  EXPECT_FALSE(run(SupportBridge::open({}, {}, {}, {}, QStringLiteral("id"))));
}

TEST_F(SupportTest, WithoutASessionTheMetaMapHasClientAndBrandOnly) {
  // Saves a token and an email but no session, so the chat knows who is asking but has no plan
  // facts to send.
  run(Store::saveAuth(QStringLiteral("tok"), QStringLiteral("alice@example.com")));
  QWidget screen;
  run(SupportEntry::open(QPointer<QWidget>(&screen), config));
  const HostValue args = openArgs();
  EXPECT_EQ(args.value(sp::arg::email).toString(), u"alice@example.com");
  // The nickname is the part of the email before the at sign.
  EXPECT_EQ(args.value(sp::arg::nickname).toString(), u"alice");
  EXPECT_EQ(args.value(sp::arg::websiteId).toString(), u"site-123");
  EXPECT_EQ(args.value(sp::arg::greetBase).toString(), u"https://chat.example/");
  const HostValue::Map meta = args.value(sp::arg::meta).toMap();
  // The keys are compared in order, so brand comes before client, and a plan or traffic key would
  // fail the test.
  EXPECT_EQ(meta.keys(), (QStringList{QStringLiteral("brand"), QStringLiteral("client")}));
  EXPECT_EQ(meta.value(QStringLiteral("client")).toString(), kClientUserAgent());
  EXPECT_EQ(meta.value(QStringLiteral("brand")).toString(), u"Quillon");
  EXPECT_EQ(SnackBar::current(&screen), nullptr);
}

TEST_F(SupportTest, SessionFactsGoIntoTheMetaMap) {
  run(Store::saveAuth(QStringLiteral("tok"), QStringLiteral("bob")));
  // Numbers may arrive as text: "1610612736" is 1.5 times 2^30 and gives 1.50 GB, while the
  // numeric total of 10 times 2^30 gives 10.00 GB. An empty plan name reads as no plan, and an
  // expiry of 0 as unlimited.
  Json session = {{"planName", ""}, {"used", "1610612736"}, {"total", 10737418240LL}, {"expiredAt", 0}};
  run(Store::saveSession(session));
  QWidget screen;
  run(SupportEntry::open(QPointer<QWidget>(&screen), config));
  const HostValue args = openArgs();
  EXPECT_EQ(args.value(sp::arg::nickname).toString(), u"bob");  // no at sign: its own nickname
  const HostValue::Map meta = args.value(sp::arg::meta).toMap();
  EXPECT_EQ(meta.value(QStringLiteral("plan")).toString(), u"无套餐");
  EXPECT_EQ(meta.value(QStringLiteral("traffic_used")).toString(), u"1.50 GB");
  EXPECT_EQ(meta.value(QStringLiteral("traffic_total")).toString(), u"10.00 GB");
  EXPECT_EQ(meta.value(QStringLiteral("expire")).toString(), u"长期");

  const SupportSessionFacts dated = SupportSessionFacts::fromJson(Json{{"planName", "Pro"}, {"expiredAt", 1772442000}});
  const auto withDate = SupportEntry::_meta(config, dated);
  EXPECT_EQ(withDate.value(QStringLiteral("plan")), u"Pro");
  // The expected day is built from local time as well, so the check does not depend on the
  // machine's zone.
  EXPECT_EQ(withDate.value(QStringLiteral("expire")),
            SupportEntry::_dayKey(QDateTime::fromSecsSinceEpoch(1772442000).toLocalTime()));
  // Month and day are padded to two digits, the year is not.
  EXPECT_EQ(SupportEntry::_dayKey(QDateTime(QDate(987, 3, 4), QTime(1, 2))), u"987-03-04");
}

TEST_F(SupportTest, UnavailableChatShowsTheSnackBarOnlyWhileTheScreenIsShown) {
  host.on(host::kSupportChannel, sp::open, FakeAnswer::value(false));
  QWidget screen;
  run(SupportEntry::open(QPointer<QWidget>(&screen), config));
  QLabel *snack = SnackBar::current(&screen);
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->text(), L()->meSupportUnavailable());

  // A blank chat id never reaches the host.
  config.crispId = QStringLiteral(" ");
  EXPECT_FALSE(SupportEntry::visible(BrandConfig::fallback()));
  // The count is taken before the call and compared after it, which shows that the blank id was
  // stopped inside the app.
  const int calls = host.callCount(host::kSupportChannel, sp::open);
  run(SupportEntry::open(QPointer<QWidget>(&screen), config));
  EXPECT_EQ(host.callCount(host::kSupportChannel, sp::open), calls);

  // The screen went away while the chat was asked for.
  host.on(host::kSupportChannel, sp::open, FakeAnswer::value(false).after(Millis(1000)));
  config.crispId = QStringLiteral("site");
  auto gone = std::make_unique<QWidget>();
  // The QPointer turns null when the widget is deleted, which is how the waiting call can learn
  // that its screen is gone.
  QPointer<QWidget> weak(gone.get());
  auto task = SupportEntry::open(weak, config);
  gone.reset();
  run(std::move(task));  // no crash, nothing shown
}

TEST_F(SupportTest, SupportLinkShowsOnlyWithAChatAndOpensIt) {
  SupportTextLink hidden(BrandConfig::fallback());
  EXPECT_TRUE(hidden.isHidden());
  // An empty size hint keeps the hidden link from asking a layout for room.
  EXPECT_EQ(hidden.sizeHint(), QSize(0, 0));

  SupportTextLink link(config);
  EXPECT_FALSE(link.isHidden());
  EXPECT_EQ(link.objectName(), u"supportTextLink");
  EXPECT_EQ(link.text(), L()->meSupportLoginTrouble());
  EXPECT_EQ(link.iconSize(), QSize(18, 18));
  link.click();
  // The click starts the call without waiting for it, so events must run before the host's count
  // is checked.
  settle();
  EXPECT_EQ(host.callCount(host::kSupportChannel, sp::open), 1);
}

// Replaces the global opener and probe with recorders. Both lambdas capture the fixture, so the
// destructor takes them out before its members are gone.
class WebsiteTest : public StartupAreaTest {
 protected:
  WebsiteTest() {
    WebsiteEntry::setOpener([this](QString url) -> QCoro::Task<bool> {
      opened.append(url);
      co_return openerWorks;
    });
    WebsiteEntry::setProbe([this](QString url, Millis limit) -> QCoro::Task<bool> {
      probed.append(url);
      EXPECT_EQ(limit, Millis(4000));
      // A probe uses its whole limit in virtual time. Two probes side by side take 4 seconds and
      // two in a row would take 8, which is what the elapsed time in the test below tells apart.
      co_await sleepFor(limit);
      co_return reachable.contains(url);
    });
  }
  ~WebsiteTest() override {
    WebsiteEntry::setOpener(nullptr);
    WebsiteEntry::setProbe(nullptr);
  }

  QString open(QStringList urls) {
    BrandConfig c = BrandConfig::fallback();
    c.websiteUrls = std::move(urls);
    // The answer is the URL that was opened, or an empty string when none was.
    return run(WebsiteEntry::open(c));
  }

  QStringList opened, probed, reachable;
  bool openerWorks = true;
};

TEST_F(WebsiteTest, PicksTheFirstReachableAfterProbingAllAtOnce) {
  const QString a = QStringLiteral("https://a.example/"), b = QStringLiteral("https://b.example/");
  // Only the second URL answers, so the choice follows reachability first and list order after
  // that.
  reachable = {b};
  EXPECT_EQ(open({a, b}), b);
  EXPECT_EQ(opened, QStringList{b});
  EXPECT_EQ(clock.elapsed(), Millis(4000));  // in parallel, not one after the other

  reachable.clear();
  // With no URL reachable the first one is opened anyway, so a failed probe does not leave the
  // user without a page.
  EXPECT_EQ(open({a, b}), a);

  probed.clear();
  EXPECT_EQ(open({b}), b);
  EXPECT_TRUE(probed.isEmpty());  // a single URL is taken without probing

  // An empty list opens nothing and gives an empty string.
  EXPECT_EQ(open({}), u"");
  EXPECT_FALSE(WebsiteEntry::visible(BrandConfig::fallback()));
}

TEST_F(WebsiteTest, OpensOnlyWebAddresses) {
  opened.clear();
  // Each address is passed alone and so skips the probe, which shows that the check does not rely
  // on probing. The last one has a web scheme but no host.
  for (const QString &url :
       {QStringLiteral("file:///etc/passwd"), QStringLiteral("javascript:alert(1)"),
        QStringLiteral("quillon-update://run"), QStringLiteral("not a url"), QStringLiteral("https://")})
    EXPECT_EQ(open({url}), u"") << url.toStdString();
  EXPECT_TRUE(opened.isEmpty());

  openerWorks = false;
  // The address is valid and does reach the opener, but the opener reports failure, so the result
  // is empty all the same.
  EXPECT_EQ(open({QStringLiteral("http://site.example/")}), u"");
  EXPECT_EQ(opened, QStringList{QStringLiteral("http://site.example/")});
}

}  // namespace
