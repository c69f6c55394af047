// The session refresh, the shop client and the sign-up calls against the
// panel stand-in, and the pure pieces around them (notices as text, the
// proof-of-work challenge).
#include "account_fixture.h"

#include "l10n/loc.h"

#include <QCryptographicHash>
#include <QTimer>

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

class Refresh : public AccountTest {};

// The figures in the expected log line are the fixture's: u is 1 << 30 bytes, so 1.0GB used, and
// transferEnable is 100 times that.
TEST_F(Refresh, BackgroundCallsShareOneRequestAndListenersHearOnce) {
  int told = 0;
  const int id = SubscriptionRefresh::addListener([&](const AirportSession &) { ++told; });
  // Both calls are started before either is finished, so the second finds the first one's request
  // under way. Finishing a before creating b would test two separate refreshes.
  Pending<std::optional<AirportSession>> a(SubscriptionRefresh::now(true));
  Pending<std::optional<AirportSession>> b(SubscriptionRefresh::now(true));
  const auto sa = a.finish();
  const auto sb = b.finish();
  // The listener holds a reference to a local, so it is removed before ASSERT_TRUE can leave the
  // test early.
  SubscriptionRefresh::removeListener(id);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(hits("me/subscription"), 1u);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(sa->subscribeUrl, subUrl);
  EXPECT_TRUE(diagLog.contains(u"刷新订阅: 已更新(已用 1.0GB/共 100.0GB)"_s));
  // The session is also stored, and reading it back from its JSON loses nothing that the
  // comparison covers.
  EXPECT_EQ(AirportSession::fromJson(*finish(Store::getSession())), *sa);
  EXPECT_FALSE(SubscriptionRefresh::isRunningForTesting());
}

TEST_F(Refresh, SignOutDuringTheRequestStoresAndTellsNothing) {
  int told = 0;
  const int id = SubscriptionRefresh::addListener([&](const AirportSession &) { ++told; });
  // The panel keeps its answer back until releaseHeld, which leaves room to sign out while the
  // request is open.
  panel.addFault({.route = "me/subscription", .times = 1, .hold = true});
  Pending<std::optional<AirportSession>> p(SubscriptionRefresh::now());
  // The condition is never true, so this just runs the event loop for 300 ms and lets the request
  // get under way before the login goes.
  pumpUntil([] { return false; }, Millis(300));
  finish(Store::clearAuth());
  finish(Store::clearAccountNodes());
  // Released only after the sign-out is complete: a good answer now meets an empty store, and must
  // neither be returned nor written back.
  panel.releaseHeld();
  EXPECT_EQ(p.finish(), std::nullopt);
  SubscriptionRefresh::removeListener(id);
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(finish(Store::getSession()));
}

// Two kinds of useless answer, told apart in the log: a 200 whose only field is blank, and a
// server error with a page for a body. Neither may leave a session in the store.
TEST_F(Refresh, AnswersWithoutPlanDataChangeNothing) {
  panel.addFault({.route = "me/subscription", .status = 200, .body = Json{{"data", {{"subscribe_url", " "}}}}});
  EXPECT_EQ(finish(SubscriptionRefresh::now()), std::nullopt);
  EXPECT_TRUE(diagLog.contains(u"刷新订阅: 返回体里没有可用数据(可能是登录过期),这次不更新"_s));
  // A fault without times goes on answering until it is cleared, so the blank answer is taken away
  // before the 502 is set up.
  panel.clearFaults();
  panel.addFault({.route = "me/subscription", .status = 502, .body = "<html>bad gateway</html>"});
  EXPECT_EQ(finish(SubscriptionRefresh::now()), std::nullopt);
  EXPECT_TRUE(diagLog.contains(u"刷新订阅: 服务器没答话"_s));
  EXPECT_FALSE(finish(Store::getSession()));
}

class Shop : public AccountTest {
 protected:
  // The three prices cover the forms the reader has to handle: a whole number, a zero and a number
  // written as text.
  Shop() {
    panel.edit([](panel::State &s) {
      panel::Plan p;
      p.id = 5;
      p.name = "Five";
      p.prices = Json{{"month_price", 1500}, {"year_price", 0}, {"onetime_price", "12.00"}};
      s.plans.push_back(p);
    });
  }
};

TEST_F(Shop, PlansAndAListElementThatIsNotAnObject) {
  const auto plans = finish(V2Board::fetchPlansOrNull());
  ASSERT_TRUE(plans);
  // The constructor appended this plan to the panel's list, so it is expected last.
  const Plan &five = plans->back();
  EXPECT_EQ(five.id, 5);
  // The zero year price is left out, not offered as free. The text "12.00" is read as the number
  // 12 in the same unit as 1500, so it is not scaled to 1200.
  const std::vector<std::pair<QString, qint64>> prices{{u"month_price"_s, 1500}, {u"onetime_price"_s, 12}};
  EXPECT_EQ(five.prices, prices);

  // One element that is no object voids the whole answer, so the caller gets no list instead of a
  // shortened one.
  panel.addFault({.route = "plans", .status = 200, .body = Json{{"data", Json::array({Json::object(), 1})}}});
  EXPECT_FALSE(finish(V2Board::fetchPlansOrNull()));
  EXPECT_TRUE(diagLog.contains(u"接口 plans: 列表里有一项不是对象,这次不用"_s));
}

// Every read within 90 s gives the same list (a read from the cache once handed
// the cached list out and left the cache empty); the renew's last period too.
TEST_F(Shop, OrderCacheJoinsServesTheSameListAndExpires) {
  panel.edit([](panel::State &s) {
    const std::pair<const char *, const char *> orders[] = {{"T1", "month_price"}, {"T2", "year_price"}};
    // The time is raised before it is stored: T1 gets 200 and T2 gets 300, which makes T2 the
    // newer order.
    int64_t at = 100;
    for (const auto &[no, period] : orders) {
      panel::Order o;
      o.tradeNo = no;
      o.email = kEmail;
      o.planId = 5;
      o.period = period;
      o.totalAmount = 1500;
      o.status = 3;
      o.createdAt = at += 100;
      s.orders.push_back(o);
    }
  });
  // A failed fetch comes out as an empty list, which differs from the two expected numbers and so
  // fails the comparison without a crash.
  auto tradeNos = [](const std::optional<QList<Order>> &list) {
    QStringList out;
    if (list)
      for (const Order &o : *list) out << o.tradeNo;
    return out;
  };
  const QStringList both{u"T2"_s, u"T1"_s};  // newest first, as the panel lists them
  // The second read starts while the first is in flight and has to join it, hence one request for
  // both.
  Pending<std::optional<QList<Order>>> a(V2Board::fetchOrdersOrNull());
  Pending<std::optional<QList<Order>>> b(V2Board::fetchOrdersOrNull());
  EXPECT_EQ(tradeNos(a.finish()), both);
  EXPECT_EQ(tradeNos(b.finish()), both);
  EXPECT_EQ(hits("orders"), 1u);
  // These reads end 30 s after the fetch, well inside the cache's 90 s.
  for (int read = 1; read <= 3; ++read) {
    advance(10s);
    EXPECT_EQ(tradeNos(finish(V2Board::fetchOrdersOrNull())), both) << "read " << read;
  }
  // T2 is the newest order of plan 5, so its period is the answer. It comes from the cached list,
  // as the unchanged request count shows.
  EXPECT_EQ(finish(V2Board::lastPeriodOfPlan(5)), u"year_price"_s);
  EXPECT_EQ(tradeNos(finish(V2Board::fetchOrdersOrNull())), both);
  EXPECT_EQ(hits("orders"), 1u);
  // 30 s and 70 s make 100 s, past the limit, so the next read has to go to the panel.
  advance(70s);
  EXPECT_EQ(tradeNos(finish(V2Board::fetchOrdersOrNull())), both);
  EXPECT_EQ(hits("orders"), 2u);
  // fetchOrders asks the panel although the list is fresh, and what it brings serves the read
  // after it: the count rises to 3 and stays there.
  EXPECT_EQ(finish(V2Board::fetchOrders()).size(), 2) << "forced";
  EXPECT_EQ(hits("orders"), 3u);
  EXPECT_EQ(tradeNos(finish(V2Board::fetchOrdersOrNull())), both);
  EXPECT_EQ(hits("orders"), 3u);
}

// The next account never sees the last one's orders: not from the cache, not
// from a fetch that was in flight when the login changed.
TEST_F(Shop, TheOrderCacheBelongsToItsAccount) {
  panel.edit([](panel::State &s) {
    panel::Order o;
    o.tradeNo = "A1";
    o.email = kEmail;
    o.planId = 5;
    o.status = 3;
    s.orders.push_back(o);
    s.addAccount("b@x.test", "password2");
  });
  // No list gives -1, so a failed fetch cannot pass for the other account's empty list, which
  // gives 0.
  auto count = [](const std::optional<QList<Order>> &list) { return list ? int(list->size()) : -1; };
  EXPECT_EQ(count(finish(V2Board::fetchOrdersOrNull())), 1);
  finish(Store::clearAuth());
  finish(Store::clearAccountNodes());
  finish(Store::saveAuth(q(panel.token("b@x.test")), u"b@x.test"_s));
  EXPECT_EQ(count(finish(V2Board::fetchOrdersOrNull())), 0) << "the other account's own list";
  EXPECT_EQ(hits("orders"), 2u);

  // Lets the second account's cached list run out. Otherwise the next read would be served from it
  // and no request would be in flight when the login changes.
  advance(100s);
  panel.addFault({.route = "orders", .times = 1, .hold = true});
  Pending<std::optional<QList<Order>>> late(V2Board::fetchOrdersOrNull());
  // Waits until the held request is in the panel's journal. Changing the login sooner could stop
  // it from being sent under the second account at all.
  ASSERT_TRUE(pumpUntil([&] { return hits("orders") == 3u; }));
  finish(Store::clearAuth());
  finish(Store::clearAccountNodes());
  finish(Store::saveAuth(token, q(kEmail)));
  // Started while the other account's request is still held. It must not join that one; the hold
  // was for one request, so this one is answered normally.
  Pending<std::optional<QList<Order>>> mine(V2Board::fetchOrdersOrNull());
  panel.releaseHeld();
  EXPECT_EQ(late.finish(), std::nullopt);
  EXPECT_EQ(count(mine.finish()), 1) << "its own fetch, not the one in flight for the other account";
  EXPECT_TRUE(diagLog.contains(u"订单: 拉回来时已经退出登录 / 换了账号,这份不用"_s));
  // The late answer has not replaced the first account's list: the read still finds its one order,
  // without a fifth request.
  EXPECT_EQ(count(finish(V2Board::fetchOrdersOrNull())), 1);
  EXPECT_EQ(hits("orders"), 4u);
}

// A payment whose answer was lost turns out paid when its status is read: the
// cached list that still offers to pay it goes, and the next read asks again.
TEST_F(Shop, AStatusThatDisagreesWithTheCachedListDropsIt) {
  panel.edit([](panel::State &s) {
    panel::Order o;
    o.tradeNo = "U1";
    o.email = kEmail;
    o.planId = 5;
    o.status = 0;
    s.orders.push_back(o);
  });
  int changes = 0;
  // The receiver of the connection. It is declared after the counter and so destroyed before it,
  // which ends the connection while the counter the slot refers to still exists.
  const QObject listening;
  QObject::connect(&V2Board::ordersChanged(), &OrdersChangedSignal::changed, &listening, [&changes] { ++changes; });
  ASSERT_EQ(finish(V2Board::fetchOrdersOrNull())->front().status, 0);
  // The status read agrees with the cached list, so nothing is signalled and the next read makes
  // no request.
  EXPECT_EQ(finish(V2Board::orderStatus(u"U1"_s)), 0);
  EXPECT_EQ(changes, 0) << "the same status keeps the list";
  EXPECT_EQ(finish(V2Board::fetchOrdersOrNull())->front().status, 0);
  EXPECT_EQ(hits("orders"), 1u);

  // The order is changed on the panel's side only, and the clock is not moved. The second request
  // below can therefore come only from the list being dropped, not from its age.
  panel.edit([](panel::State &s) { s.orders.front().status = 3; });
  EXPECT_EQ(finish(V2Board::orderStatus(u"U1"_s)), 3);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(finish(V2Board::fetchOrdersOrNull())->front().status, 3);
  EXPECT_EQ(hits("orders"), 2u);
}

// A bare text, an integer or a tradeNo field gives a number, the integer as its digits. A boolean
// or a fraction is not turned into text: "true" or "1.5" would be taken for an order that does not
// exist.
TEST_F(Shop, CreateOrderTakesOnlyTextOrIntegerTradeNumbers) {
  const struct {
    Json data;
    std::optional<QString> trade;
  } cases[] = {
      {Json{{"tradeNo", "T-1"}}, u"T-1"_s}, {Json("T-2"), u"T-2"_s},   {Json(20250307), u"20250307"_s},
      {Json(true), std::nullopt},           {Json(1.5), std::nullopt}, {Json{{"trade_no", false}}, std::nullopt},
  };
  for (const auto &c : cases) {
    panel.clearFaults();
    panel.addFault({.route = "orders", .status = 200, .body = Json{{"data", c.data}}});
    const OrderCreation made = finish(V2Board::createOrder(5, u"month_price"_s, QString()));
    EXPECT_EQ(made.tradeNo, c.trade) << c.data.dump();
    // The panel said it made one: without a number to read it may still hold it.
    EXPECT_EQ(made.maybeMade, !c.trade) << c.data.dump();
  }
  panel.clearFaults();
  const OrderCreation made = finish(V2Board::createOrder(5, u"month_price"_s, QString()));
  ASSERT_TRUE(made.tradeNo);
  EXPECT_FALSE(made.maybeMade);
  const auto posted = panel.journal("orders").back();
  EXPECT_EQ(posted.field("plan_id"), "5");
  EXPECT_FALSE(posted.body.find("coupon_code") != std::string::npos);  // empty fields are not sent
}

// A type of -1 means paid, 0 a QR code and 1 a link, which is a url for https and a scheme for an
// app's own prefix such as alipays. An answer without a type still counts as a link when its data
// holds pay_url. Failures get a readable text: a general one for a refusal without a message, one
// with the status code for a 502.
TEST_F(Shop, CheckoutClassification) {
  const struct {
    int status;
    Json body;
    CheckoutKind kind;
    const char *url;
    const char *message;
  } cases[] = {
      {200, Json{{"type", -1}, {"data", false}}, CheckoutKind::paid, "", ""},
      {200, Json{{"type", 1}, {"data", "https://pay.example/x"}}, CheckoutKind::url, "https://pay.example/x", ""},
      {200, Json{{"type", 1}, {"data", "alipays://x"}}, CheckoutKind::scheme, "alipays://x", ""},
      {200, Json{{"type", 0}, {"data", "QLPAY-1"}}, CheckoutKind::qr, "", ""},
      {200, Json{{"data", {{"pay_url", "https://p.example/"}}}}, CheckoutKind::url, "https://p.example/", ""},
      {400, Json{{"data", false}, {"message", ""}}, CheckoutKind::failed, "", "这个支付方式没能创建支付,请换一个试试"},
      {502, Json("<html>oops</html>"), CheckoutKind::failed, "", "这个支付方式暂时用不了(服务器故障 502),请换一个试试"},
  };
  for (const auto &c : cases) {
    panel.clearFaults();
    panel.addFault({.route = "orders/pay", .status = c.status, .body = c.body});
    const CheckoutResult r = finish(V2Board::checkout(u"T"_s, u"1"_s));
    EXPECT_EQ(r.kind, c.kind) << c.body.dump();
    EXPECT_EQ(r.url, QString::fromUtf8(c.url)) << c.body.dump();
    EXPECT_EQ(r.message, QString::fromUtf8(c.message)) << c.body.dump();
  }
}

// An order or a payment that may have reached the panel is never taken for
// one that failed: a page (forwarded or not) or an answer cut short leaves it
// open; the panel's own refusal, or a request that never left (the only base
// refuses connections), does not.
TEST_F(Shop, WhatMayHaveReachedThePanelIsNeverAFailure) {
  const std::string page = "<!DOCTYPE html><html><body>Bad gateway</body></html>";
  // The down column makes the base refuse connections; open says whether the order or payment must
  // be reported as possibly made.
  const struct {
    const char *name;
    panel::Fault fault;
    bool down;
    bool open;
  } cases[] = {
      {"a page after the panel acted", {.status = 200, .forward = true, .body = page}, false, true},
      {"a page of its own", {.status = 502, .body = page}, false, true},
      {"an answer cut short", {.cutAt = 3}, false, true},
      {"the panel refuses", {.status = 400, .body = Json{{"data", false}, {"message", "不行"}}}, false, false},
      {"never sent", {}, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    panel.updateKnobs("a", [&](panel::Knobs &k) { k.down = c.down; });
    // Orders and payments go through the same mishap, since each reports the doubt in its own
    // field: maybeMade for the first, answerLost for the second.
    for (const char *route : {"orders", "orders/pay"}) {
      panel.clearFaults();
      // A copy, because the route differs between the two turns while the table row is shared.
      panel::Fault fault = c.fault;
      fault.route = route;
      if (!c.down) panel.addFault(fault);
      if (std::string(route) == "orders") {
        const OrderCreation made = finish(V2Board::createOrder(1, u"month_price"_s, QString()));
        EXPECT_EQ(made.tradeNo, std::nullopt);
        EXPECT_EQ(made.maybeMade, c.open);
        // Only the panel's own refusal carries its words on. Where the outcome is open, or nothing
        // was sent, the message stays empty.
        EXPECT_EQ(made.message, c.open || c.down ? QString() : u"不行"_s);
      } else {
        const CheckoutResult paid = finish(V2Board::checkout(u"T"_s, u"1"_s));
        EXPECT_EQ(paid.kind, CheckoutKind::failed);
        EXPECT_EQ(paid.answerLost, c.open);
      }
    }
    // The reset also takes the bases away, so the one in use has to be set again.
    AirportGateway::resetForTesting();  // no back-off left for the next case
    gw().setBases({base});
  }
  panel.updateKnobs("a", [](panel::Knobs &k) { k.down = false; });
}

TEST_F(Shop, CouponTexts) {
  const Json limited{{"data", {{"name", ""}, {"type", 2}, {"value", 20}, {"limit_period", {"year_price"}}}}};
  panel.addFault({.route = "coupons/check", .status = 200, .body = limited});
  EXPECT_EQ(finish(V2Board::checkCoupon(u"Y"_s, 5, u"month_price"_s)),
            std::make_pair(false, u"这个优惠码只能用于年付,当前选的是月付"_s));
  // 20 percent off leaves 80, written the Chinese way as 8.0 折. The blank name is replaced by a
  // general word.
  EXPECT_EQ(finish(V2Board::checkCoupon(u"Y"_s, 5, u"year_price"_s)), std::make_pair(true, u"优惠码:8.0 折"_s));
  panel.clearFaults();
  panel.addFault(
      {.route = "coupons/check", .status = 200, .body = Json{{"data", {{"name", "M5"}, {"type", 1}, {"value", 500}}}}});
  // A type 1 value is an amount in cents: 500 makes ¥5.
  EXPECT_EQ(finish(V2Board::checkCoupon(u"M"_s, 5, QString())), std::make_pair(true, u"M5:立减 ¥5"_s));
  panel.clearFaults();
  EXPECT_EQ(finish(V2Board::checkCoupon(u"NOPE"_s, 5, QString())).first, false);
}

// yuanText drops the decimals of a whole amount and otherwise writes two: 2000 cents are ¥20, 1990
// are ¥19.90.
TEST(Money, CentsAndYuan) {
  EXPECT_EQ(yuanText(0), u"¥0");
  EXPECT_EQ(yuanText(1), u"¥0.01");
  EXPECT_EQ(yuanText(1990), u"¥19.90");
  EXPECT_EQ(yuanText(2000), u"¥20");
  // A JSON number with a fraction is refused, while text is read leniently: "12.00" gives 12 and
  // "0x10" is read as hexadecimal, 16.
  EXPECT_EQ(centsOrNull(Json(9.5), u"x"_s), std::nullopt);
  EXPECT_EQ(centsOrNull(Json("12.00"), u"x"_s), 12);
  EXPECT_EQ(centsOrNull(Json("0x10"), u"x"_s), 16);
  EXPECT_EQ(centsOrNull(Json("abc"), u"x"_s), std::nullopt);
  // The newest order, at 300, has status 0 and does not count, so the one at 200 wins over the one
  // at 100.
  EXPECT_EQ(V2Board::pickLastPeriod({Order{.status = 3, .period = u"month_price"_s, .createdAt = 100, .planId = 5},
                                     Order{.status = 3, .period = u"year_price"_s, .createdAt = 200, .planId = 5},
                                     Order{.status = 0, .period = u"two_year_price"_s, .createdAt = 300, .planId = 5}},
                                    5),
            u"year_price");
}

// Names and notices are cut to what a person reads before anything lays them
// out, never between the halves of a surrogate pair.
TEST(Records, PanelTextIsCappedToAReadableLength) {
  const std::string longName(10000, 'n');
  const Plan plan = Plan::fromJson(Json{{"id", 1}, {"name", longName}});
  // The size is exactly the limit, so the ellipsis counts within it and is not added on top.
  EXPECT_EQ(plan.name.size(), Plan::kNameMaxChars);
  EXPECT_TRUE(plan.name.endsWith(u'…'));
  EXPECT_EQ(Plan::fromJson(Json{{"id", 1}, {"name", "Pro"}}).name, u"Pro");

  // Over 1 MB, to run into the limits of both the raw content and the plain text made from it.
  std::string content;
  while (content.size() < 1024 * 1024) content += "<p>公告 notice</p>";
  const Notice n = Notice::fromJson(Json{{"title", std::string(5000, 't')}, {"content", content}});
  EXPECT_EQ(n.title.size(), Notice::kTitleMaxChars);
  EXPECT_EQ(n.content.size(), Notice::kContentMaxChars);
  // Only an upper bound, since taking the tags out can leave the text shorter than its limit.
  EXPECT_LE(n.text.size(), Notice::kTextMaxChars);
  EXPECT_TRUE(n.text.startsWith(u"公告 notice"));

  const QString emoji = u"😀😀😀"_s;  // six code units
  // The ellipsis takes one of the 4 units and leaves 3. The second emoji needs units 3 and 4, so
  // it goes as a whole and the result is 3 units long.
  EXPECT_EQ(text::capped(emoji, 4), u"😀…"_s);
  EXPECT_EQ(text::capped(emoji, 6), emoji);
}

// Numeric references that make no printable character vanish: 7 is a control code and 1114112 is
// one past the last Unicode code point. &amp;lt; is decoded twice, down to the bare sign. An
// address in angle brackets is kept as text and not taken for a tag, and a run of line breaks
// shrinks to one empty line.
TEST(Notices, HtmlToPlainText) {
  const struct {
    const char *html, *text;
  } cases[] = {
      {"<p>A&amp;B</p><p>C</p>", "A&B\nC"},
      {"x&#65;y", "xAy"},
      {"a&#7;b", "ab"},
      {"a&#1114112;b", "ab"},
      {"a&#x4e2d;b", "a中b"},
      {"&amp;lt;", "<"},
      {"<script>alert(1)</script><STYLE a>x</style>ok", "ok"},
      {"<ul><li class=x>one</li><li>two</li></ul>", "· one\n· two"},
      {"see <https://x.example/a?b=1>", "see https://x.example/a?b=1"},
      {"a  <br/>\n\n\n\nb", "a\n\nb"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(htmlToPlainText(QString::fromUtf8(c.html)), QString::fromUtf8(c.text)) << c.html;

  // A 1 MB page, with unclosed tags, goes through in one piece.
  QString big;
  while (big.size() < (1 << 20)) big += u"<div><p>line &amp; more<br><script>x</script><a href=\"#\">link</a></div>"_s;
  // Neither the tag nor the script is closed, so a search for either end runs to the end of the
  // text and has to stop there.
  big += u"<script never closed"_s;
  const QString text = htmlToPlainText(big);
  EXPECT_TRUE(text.startsWith(u"line & more"));
  EXPECT_FALSE(text.contains(u"<div>"));
}

TEST(Pow, ChallengeValidation) {
  const std::string hex(64, 'a');
  // Lays a patch over a good challenge, so each case differs from it in the patched fields alone.
  // In a merge patch null removes the key: the maxnumber nullptr row below tests a missing field,
  // not a null one.
  auto challenge = [&](Json patch) {
    Json j{
        {"algorithm", "SHA-256"}, {"challenge", hex}, {"salt", "s?expires=1"}, {"signature", hex}, {"maxnumber", 100}};
    j.merge_patch(patch);
    return PowChallenge::fromJson(j);
  };
  EXPECT_TRUE(challenge(Json::object()));
  const auto upper = challenge(
      Json{{"algorithm", "sha-256"}, {"challenge", std::string(64, 'A')}, {"signature", std::string(64, 'B')}});
  ASSERT_TRUE(upper);
  // The challenge is lowered, which lets it be compared with a lower-case hex digest. The
  // signature keeps its case, as it goes back in the header unchanged.
  EXPECT_EQ(upper->challenge, QString(64, u'a'));
  EXPECT_EQ(upper->signature, QString(64, u'B'));
  // Too large a range is cut to 5000000 and not refused; the negative and malformed ones below are
  // refused.
  EXPECT_EQ(challenge(Json{{"maxnumber", 9000000}})->maxnumber, 5000000);
  EXPECT_EQ(challenge(Json{{"maxnumber", "200000"}})->maxnumber, 200000);
  // 200000.0 is refused for being a floating-point number although its value is whole, while the
  // text "200000" passed above. A salt of 257 characters is too long, and g is no hex digit.
  for (const Json &bad : {Json{{"maxnumber", -1}}, Json{{"maxnumber", "abc"}}, Json{{"maxnumber", 200000.0}},
                          Json{{"maxnumber", nullptr}}, Json{{"salt", std::string(257, 's')}}, Json{{"salt", ""}},
                          Json{{"algorithm", "SHA-1"}}, Json{{"challenge", std::string(63, 'a')}},
                          Json{{"signature", std::string(64, 'g')}}})
    EXPECT_FALSE(challenge(bad)) << bad.dump();
  EXPECT_FALSE(PowChallenge::fromJson(Json::array()));

  const QByteArray decoded = QByteArray::fromBase64(upper->header(0).toLatin1());
  // Compared byte for byte, so the order of the keys and the lack of spaces count as well. The
  // algorithm goes back in the spelling it came in.
  EXPECT_EQ(decoded.toStdString(), R"({"algorithm":"sha-256","challenge":")" + std::string(64, 'a') +
                                       R"(","number":0,"salt":"s?expires=1","signature":")" + std::string(64, 'B') +
                                       R"("})");
}

TEST(Pow, SolvesAndGivesUpOnItsBudgetWithoutBlockingTheLoop) {
  PowChallenge c;
  c.algorithm = u"SHA-256"_s;
  c.salt = u"salt"_s;
  c.signature = QString(64, u'0');
  // The proof is the number whose decimal digits, put after the salt, hash to the challenge. Here
  // that is 0, which must come back as a found answer and not be mistaken for none.
  c.challenge = QString::fromLatin1(QCryptographicHash::hash("salt0", QCryptographicHash::Sha256).toHex());
  c.maxnumber = 10;
  EXPECT_EQ(solvePow(c), 0);
  c.challenge = QString::fromLatin1(QCryptographicHash::hash("salt4242", QCryptographicHash::Sha256).toHex());
  c.maxnumber = 5000;
  EXPECT_EQ(solvePow(c), 4242);
  // One below the solution, so the search has to end at maxnumber without finding it.
  c.maxnumber = 4241;
  EXPECT_EQ(solvePow(c), std::nullopt);

  // Unsolvable within the cap: the worker ends on its budget while a timer
  // on the event loop keeps firing.
  c.challenge = QString(64, u'f');
  c.maxnumber = PowChallenge::kMaxNumberCap;
  int ticks = 0;
  // The timer lives on this thread and fires only while its event loop runs, so its count shows
  // whether the search held the loop up.
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  Pending<std::optional<qint64>> search(solvePowInBackground(c, 400ms));
  // The wait is far longer than the 400 ms budget, so a slow machine does not fail the test.
  EXPECT_EQ(search.finish(Millis(20000)), std::nullopt);
  // At 10 ms a turn, 400 ms have room for about 40 firings; asking for 10 leaves slack for a busy
  // machine.
  EXPECT_GE(ticks, 10);
}

TEST_F(Shop, SignUpTextsAndRules) {
  // Keeps the range small, so that the proofs solved in this test take little time.
  panel.edit([](panel::State &s) { s.pow.maxnumber = 20000; });
  // Reset never asks for a proof; a 428 there is an ordinary failure.
  panel.addFault({.route = "auth/reset", .times = 1, .variant = "pow-required"});
  const AuthResult reset = finish(Auth::resetPassword(q(kEmail), u"000000"_s, u"password-2"_s));
  ASSERT_TRUE(reset.error);
  EXPECT_EQ(hits("auth/reset"), 1u);
  EXPECT_EQ(hits("auth/challenge"), 0u);

  // Two ways to fail before any proof is tried, each with its own text: the panel turns the
  // request away as too frequent, or sends a challenge that PowChallenge::fromJson refuses.
  panel.addFault({.route = "auth/challenge", .times = 1, .variant = "429"});
  EXPECT_EQ(finish(Auth::sendEmailCode(u"z@x.test"_s, false)).error, L()->authPowTooFrequent());
  panel.addFault({.route = "auth/challenge", .times = 1, .variant = "salt-257"});
  EXPECT_EQ(finish(Auth::sendEmailCode(u"z@x.test"_s, false)).error, L()->authPowFetchFailed());
  // Asks for a proof twice: the first request is repeated once with a solved challenge, and when
  // that is turned down too the call ends in an error.
  panel.addFault({.route = "auth/signup", .times = 2, .variant = "pow-again"});
  const AuthResult again = finish(Auth::registerAccount(u"z@x.test"_s, u"1"_s, QString(), u"password-1"_s));
  ASSERT_TRUE(again.error);
  EXPECT_EQ(hits("auth/signup"), 2u);  // never a third try
  // The form of the first try. The third argument was empty, and no field is sent for it.
  const auto sent = panel.journal("auth/signup")[0].form();
  std::vector<std::string> names;
  for (const auto &f : sent) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"email", "password", "email_code"}));

  // A blank message beside a data field is no error, even when data is false. An answer with
  // neither gets the general text, and errors gives the first text of its list even beside data
  // true.
  EXPECT_EQ(Auth::errorText(Json::parse(R"({"message": "", "data": false})")), std::nullopt);
  EXPECT_EQ(Auth::errorText(Json::parse(R"({"message": "bad", "data": 0})")), u"bad"_s);
  EXPECT_EQ(Auth::errorText(Json::object()), u"操作失败,请稍后重试"_s);
  EXPECT_EQ(Auth::errorText(Json::parse(R"({"errors": {"email": ["taken", "x"]}, "data": true})")), u"taken"_s);
}

TEST(GuestConfigRead, SiteSettings) {
  // The text "0" counts as closed, while a missing field leaves sign-up open.
  GuestConfig d = GuestConfig::fromData(Json::parse(R"({"signup": {"open": "0"}})"));
  EXPECT_TRUE(d.signupClosed);
  d = GuestConfig::fromData(Json::parse(R"({"signup": {}})"));
  EXPECT_FALSE(d.signupClosed);
  EXPECT_FALSE(d.emailCodeRequired);
  d = GuestConfig::fromData(Json::parse(R"({"signup": {"email_suffixes": [" QQ.com ", ""]}})"));
  // Suffixes are trimmed and lowered and blank ones dropped. A blank one left in the list could
  // match an address that ends in its @ sign.
  EXPECT_EQ(d.emailSuffixes, QStringList{u"qq.com"_s});
  EXPECT_TRUE(d.allowsEmail(u"A@QQ.COM"_s));
  // What follows the last @ sign decides. An address without that sign, or with nothing after it,
  // is refused as long as there is a list; without a list any text passes.
  EXPECT_TRUE(d.allowsEmail(u"a@b@qq.com"_s));
  EXPECT_FALSE(d.allowsEmail(u"qq.com"_s));
  EXPECT_FALSE(d.allowsEmail(u"a@"_s));
  EXPECT_TRUE(GuestConfig{}.allowsEmail(u"anything"_s));
}

}  // namespace
