// The account's data, the subscription key, the shop, notices and the version call.
#include "panel_kit.h"

namespace quillon::panel::test {
namespace {

using ShopTest = PanelTest;

TEST_F(ShopTest, AccountAndSubscriptionSummary) {
  // The balance goes in as a string, so the answer must hold the JSON string "12.00"; a number
  // such as 12.0 would not compare equal.
  panel.edit([](State &s) { s.account("user@quillon.test")->balance = "12.00"; });
  const json me = Client(a).get(api("me"), auth()).data();
  EXPECT_EQ(me["email"], "user@quillon.test");
  EXPECT_EQ(me["balance"], "12.00") << "amounts go out as the model holds them";
  EXPECT_EQ(me["plan_id"], 1);

  const json sub = Client(a).get(api("me/subscription"), auth()).data();
  // A copy of the account, used to compare the summary with the expiry and token that the panel
  // holds.
  const Account u = user();
  EXPECT_EQ(sub["plan_id"], 1);
  EXPECT_EQ(sub["plan"], json({{"id", 1}, {"name", "Basic"}}));
  // 100 GiB in bytes, 107374182400. The LL matters, because shifting a plain int 100 left by 30
  // would overflow 32 bits.
  EXPECT_EQ(sub["transfer_enable"], 100LL << 30);
  EXPECT_EQ(sub["expired_at"], u.expiredAt);
  EXPECT_EQ(sub["subscribe_url"], a + "/s/" + u.subToken) << "on the base the request came in on";
  // These values are checked for type alone. The name is streamed so that a failure tells which
  // field it was.
  for (const char *k : {"u", "d", "device_limit", "alive_ip"}) EXPECT_TRUE(sub[k].is_number()) << k;
  // The same account asked through the second base gets that base in its link, with the token
  // unchanged.
  EXPECT_EQ(Client(b).get(api("me/subscription"), auth()).data()["subscribe_url"], b + "/s/" + u.subToken);

  // Once a subscribe base is set it wins over the base of the request: the call below goes to b,
  // yet the link starts with a. The "query" style also moves the token from the path, /s/TOKEN,
  // into /sub?token=TOKEN.
  panel.edit([&](State &s) {
    s.subscribeBase = a;
    s.subscribeStyle = "query";
  });
  EXPECT_EQ(Client(b).get(api("me/subscription"), auth()).data()["subscribe_url"], a + "/sub?token=" + u.subToken);
}

TEST_F(ShopTest, SubscriptionSummaryVariants) {
  // Each call plants a variant and uses it up with the very next request, so one variant cannot
  // leak into the next check. A fault with times above 1 would break that pairing.
  const auto take = [&](const std::string &variant) {
    panel.addFault({.route = "me/subscription", .times = 1, .variant = variant});
    return Client(a).get(api("me/subscription"), auth()).data();
  };
  EXPECT_EQ(take("only-u"), json({{"u", 0}}));
  const json text = take("numbers-as-text");
  // The same byte count as in the plain summary, but as the string "107374182400".
  EXPECT_EQ(text["transfer_enable"], std::to_string(100LL << 30));
  EXPECT_EQ(text["plan_id"], "1");
  EXPECT_EQ(take("blank-url")["subscribe_url"], "  ");
  const json planText = take("plan-text");
  EXPECT_FALSE(planText.contains("plan_id"));
  EXPECT_EQ(planText["plan"], "Basic");
  // The id is missing at the top level yet still present in the nested plan, there as the text
  // "1", so a reader has two places and two types to cope with.
  const json idNull = take("plan-id-null");
  EXPECT_TRUE(idNull["plan_id"].is_null());
  EXPECT_EQ(idNull["plan"]["id"], "1");
  EXPECT_FALSE(take("no-plan-id").contains("plan_id"));
}

TEST_F(ShopTest, SubscriptionKeyAnswersAndRotation) {
  const json key = Client(a).get(api("me/subscription-key"), auth()).data();
  EXPECT_EQ(key["algorithm"], "aes-cbc-v1");
  EXPECT_EQ(key["iv_mode"], "request");
  EXPECT_EQ(key["key_version"], 1);
  // The account starts without a key lifetime, so the expiry is null rather than absent.
  EXPECT_TRUE(key["expires_at"].is_null());
  const std::string k = key["key"];
  EXPECT_EQ(k.size(), 32u);
  // The key is 32 characters of the URL-safe Base64 alphabet, without "=" padding. npos means that
  // no character falls outside the set.
  EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos);

  panel.rotateKey("user@quillon.test");
  const json rotated = Client(a).get(api("me/subscription-key"), auth()).data();
  EXPECT_EQ(rotated["key_version"], 2);
  EXPECT_NE(rotated["key"], key["key"]);

  // A key that expired is replaced when asked for.
  panel.edit([](State &s) {
    Account *u = s.account("user@quillon.test");
    // The lifetime has to be set along with the past expiry: the replacement key is expected to
    // expire in the future, where the first key had no expiry at all.
    u->keyTtlSeconds = 3600;
    u->key.expiresAt = s.now() - 1;
  });
  const json fresh = Client(a).get(api("me/subscription-key"), auth()).data();
  // The version counts up with each new key: 1 at the start, 2 after the rotation, 3 after this
  // replacement on request.
  EXPECT_EQ(fresh["key_version"], 3);
  EXPECT_GT(fresh["expires_at"].get<long long>(), panel.state().now());

  EXPECT_EQ(Client(a).get(api("me/subscription-key")).status, 401);
  // A variant can change the status, the body or one field, so each row carries its own check
  // instead of an expected value.
  struct Case {
    std::string variant;
    std::function<void(const Answer &)> check;
  };
  // The odd values sit just past a limit: 33 characters where a key has 32, version 0 where
  // counting starts at 1, and 2147483648, which is one more than a signed 32-bit integer can hold.
  // The expiry row allows two seconds for the clock to move between the answer and the check.
  const std::vector<Case> cases = {
      {"404", [](const Answer &r) { EXPECT_EQ(r.status, 404); }},
      {"500", [](const Answer &r) { EXPECT_EQ(r.status, 500); }},
      {"html", [](const Answer &r) { EXPECT_EQ(r.body.front(), '<'); }},
      {"key-33", [](const Answer &r) { EXPECT_EQ(r.data()["key"].get<std::string>().size(), 33u); }},
      {"version-0", [](const Answer &r) { EXPECT_EQ(r.data()["key_version"], 0); }},
      {"version-big", [](const Answer &r) { EXPECT_EQ(r.data()["key_version"], 2147483648LL); }},
      {"version-fraction", [](const Answer &r) { EXPECT_TRUE(r.data()["key_version"].is_number_float()); }},
      {"expires-now",
       [&](const Answer &r) { EXPECT_NEAR(r.data()["expires_at"].get<double>(), panel.state().now(), 2); }},
      {"algorithm", [](const Answer &r) { EXPECT_NE(r.data()["algorithm"], "aes-cbc-v1"); }},
      {"iv-mode", [](const Answer &r) { EXPECT_NE(r.data()["iv_mode"], "request"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    // Planted inside the loop, right before its request, so that each row meets its own variant.
    panel.addFault({.route = "me/subscription-key", .times = 1, .variant = c.variant});
    c.check(Client(a).get(api("me/subscription-key"), auth()));
  }
}

TEST_F(ShopTest, PlansListEveryPeriodAndOnlyWhatIsSold) {
  panel.edit([](State &s) {
    Plan hidden;
    hidden.id = 9;
    hidden.sell = false;
    s.plans.push_back(hidden);
    // One price is a text and the other a fraction, to show that both reach the client in the type
    // the model holds.
    s.plans[0].prices["onetime_price"] = "12.00";
    s.plans[0].prices["quarter_price"] = 9.5;
  });
  const json plans = Client(a).get(api("plans"), auth()).data();
  // Plan 9 is not for sale and must be missing. This is an ASSERT because the lines below index
  // the first element.
  ASSERT_EQ(plans.size(), 1u);
  const json &p = plans[0];
  EXPECT_EQ(p["id"], 1);
  // The plan list gives the traffic as 100, while the subscription summary gives 100 << 30 bytes
  // for the same plan, so the two fields share a name but not a unit.
  EXPECT_EQ(p["transfer_enable"], 100);
  // Prices are in hundredths of a yuan: 1000 is ¥10.
  EXPECT_EQ(p["month_price"], 1000);
  EXPECT_EQ(p["onetime_price"], "12.00");
  EXPECT_EQ(p["quarter_price"], 9.5);
  EXPECT_TRUE(p["half_year_price"].is_null()) << "periods not sold are null";
  EXPECT_EQ(Client(a).get(api("plans")).status, 401);
}

TEST_F(ShopTest, OrderLifeFromCreationToPayment) {
  const Client c(a);
  const Answer created = c.post(api("orders"), {{"plan_id", "1"}, {"period", "year_price"}}, auth());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string tradeNo = created.data();
  ASSERT_FALSE(tradeNo.empty());
  // The journal's last entry is the request just sent, so this has to be read before the next call
  // to the same route. The two fields are plan_id and period.
  EXPECT_EQ(panel.journal("orders").back().form().size(), 2u) << "no coupon_code field";

  // An unpaid order blocks the next one, with the words the client looks for.
  const Answer conflict = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth());
  EXPECT_EQ(conflict.status, 400);
  // The message has to contain the Chinese for "unpaid"; the rest of the wording is left open.
  EXPECT_NE(conflict.js()["message"].get<std::string>().find("未付"), std::string::npos);

  const json list = c.get(api("orders"), auth()).data();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["trade_no"], tradeNo);
  // The status values met in these tests are 0 for unpaid, 1 for paid but still being opened, 2
  // for cancelled and 3 for completed.
  EXPECT_EQ(list[0]["status"], 0);
  EXPECT_EQ(list[0]["period"], "year_price");
  EXPECT_EQ(list[0]["total_amount"], 10000);
  EXPECT_EQ(list[0]["plan"], json({{"id", 1}, {"name", "Basic"}}));
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + tradeNo), auth()).data(), 0);

  const json methods = c.get(api("orders/methods"), auth()).data();
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0]["id"], 1);
  EXPECT_EQ(methods[0]["name"], "Web");

  // A URL payment: the panel's own payment page completes the order.
  const Answer pay = c.post(api("orders/pay"), {{"trade_no", tradeNo}, {"method", "1"}}, auth());
  ASSERT_EQ(pay.status, 200);
  EXPECT_EQ(pay.js()["type"], 1);
  const std::string url = pay.data();
  // rfind with position 0 tests for a prefix: it looks for a match at the very start and returns 0
  // if there is one. The substr further down relies on this prefix.
  ASSERT_EQ(url.rfind(a + "/pay/", 0), 0u) << url;
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + tradeNo), auth()).data(), 0) << "not before the page is visited";
  // The client takes a path, so the base is cut off the URL first. This visit is what moves the
  // order from 0 to 3.
  EXPECT_EQ(Client(a).get(url.substr(a.size())).status, 200);
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + tradeNo), auth()).data(), 3);
  // 300 days is a loose lower bound that holds whatever exact length a year is given, and is far
  // beyond what a month would add.
  EXPECT_GT(user().expiredAt.get<long long>(), panel.state().now() + 300 * 86400) << "a year was added";
  // The messages are "order already paid" here and "order does not exist" for the unknown number
  // below.
  EXPECT_EQ(c.post(api("orders/pay"), {{"trade_no", tradeNo}, {"method", "1"}}, auth()).js()["message"], "订单已支付");
  EXPECT_EQ(c.get(api("orders/status?trade_no=nope"), auth()).js()["message"], "订单不存在");
}

TEST_F(ShopTest, CheckoutKinds) {
  panel.edit([](State &s) {
    // The rows differ in the kind of answer that a checkout gives. The last value of method 2
    // comes back as its URL, and the fifth value of method 6 as its refusal message.
    s.methods = {{1, "paid", "", "paid", "", ""},       {2, "url", "", "url", "", "https://pay.example/x"},
                 {3, "pay_url", "", "pay_url", "", ""}, {4, "scheme", "", "scheme", "", ""},
                 {5, "qr", "", "qr", "", ""},           {6, "refuse", "", "refuse", "这个渠道维护中", ""},
                 {7, "error", "", "error", "", ""}};
  });
  setBalance(1000);  // one month of plan 1, for the balance payment
  const Client c(a);
  const auto checkout = [&](int method) {
    const std::string t = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data();
    const Answer r = c.post(api("orders/pay"), {{"trade_no", t}, {"method", std::to_string(method)}}, auth());
    // An unpaid order would block the next checkout, so it is cancelled here, after the payment
    // answer has been taken. The result is ignored because the order of method 1 is already paid
    // by then.
    c.post(api("orders/cancel"), {{"trade_no", t}}, auth());
    return r;
  };
  const Answer paid = checkout(1);
  EXPECT_EQ(paid.js(), json({{"type", -1}, {"data", true}}));
  EXPECT_EQ(checkout(2).data(), "https://pay.example/x");
  // Here the link sits in an object under pay_url, while method 2 gives it as a plain string.
  EXPECT_EQ(checkout(3).data()["pay_url"].get<std::string>().rfind(a + "/pay/", 0), 0u);
  EXPECT_EQ(checkout(4).data().get<std::string>().rfind("quillonpay://pay?trade_no=", 0), 0u);
  const Answer qr = checkout(5);
  EXPECT_EQ(qr.js()["type"], 0);
  // Type 0 marks a text to show as a QR code. Without "://" in it, the text cannot be told from
  // its form to be a link.
  EXPECT_EQ(qr.data().get<std::string>().find("://"), std::string::npos);
  const Answer refused = checkout(6);
  // Comparing the whole answer also proves that a refusal carries no type field.
  EXPECT_EQ(refused.js(), json({{"data", false}, {"message", "这个渠道维护中"}}));
  const Answer broken = checkout(7);
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(broken.js().is_discarded()) << "not JSON";
}

TEST_F(ShopTest, OrderAnswerVariantsAndCancel) {
  const Client c(a);
  panel.addFault({.route = "orders", .times = 1, .variant = "object"});
  const json obj = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data();
  const std::string t = obj["trade_no"];
  // The same unpaid status in three shapes: a text, and an object under either of two names. The
  // nested braces {{"status", 0}} build a JSON object, not an array.
  for (const auto &[variant, expect] : std::vector<std::pair<std::string, json>>{
           {"text", "0"}, {"object-status", {{"status", 0}}}, {"object-order_status", {{"order_status", 0}}}}) {
    panel.addFault({.route = "orders/status", .times = 1, .variant = variant});
    EXPECT_EQ(c.get(api("orders/status?trade_no=" + t), auth()).data(), expect) << variant;
  }
  panel.addFault({.route = "orders/cancel", .times = 1, .variant = "one"});
  // The variant changes the answer and not the effect: the order really is cancelled, as the
  // refused second cancel and status 2 below show.
  EXPECT_EQ(c.post(api("orders/cancel"), {{"trade_no", t}}, auth()).data(), 1);
  const Answer again = c.post(api("orders/cancel"), {{"trade_no", t}}, auth());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.data(), false);
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + t), auth()).data(), 2);

  // The cancelled order no longer blocks, so a new one can be made. It stays unpaid from here on.
  panel.addFault({.route = "orders", .times = 1, .variant = "object-tradeNo"});
  EXPECT_TRUE(c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data().contains("tradeNo"));

  // Another account sees none of these orders.
  const std::string other = panel.createAccount("other@quillon.test", "password2");
  EXPECT_EQ(c.get(api("orders"), {{"Authorization", other}}).data(), json::array());
  // An order of another account is answered like one that does not exist, so the message does not
  // reveal that the number is in use.
  EXPECT_EQ(c.post(api("orders/cancel"), {{"trade_no", t}}, {{"Authorization", other}}).js()["message"], "订单不存在");

  // Sent from the other account because it has no open order; the first account would be refused
  // for its unpaid one, whatever the plan or period.
  EXPECT_EQ(c.post(api("orders"), {{"plan_id", "7"}, {"period", "month_price"}}, {{"Authorization", other}}).status,
            400);
  EXPECT_EQ(c.post(api("orders"), {{"plan_id", "1"}, {"period", "two_year_price"}}, {{"Authorization", other}})
                .js()["message"],
            "该订阅周期无法进行购买");
}

TEST_F(ShopTest, AnOpeningOrderBlocksTheNextUntilCompleted) {
  // Index 1 is the method with id 2, the balance payment used below. With opening set, a paid
  // order stops at status 1 instead of going straight to 3.
  panel.edit([](State &s) { s.methods[1].opening = true; });
  setBalance(1000);
  const Client c(a);
  const std::string t = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data();
  EXPECT_EQ(c.post(api("orders/pay"), {{"trade_no", t}, {"method", "2"}}, auth()).data(), true);
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + t), auth()).data(), 1);
  const Answer blocked = c.post(api("orders"), {{"plan_id", "1"}, {"period", "year_price"}}, auth());
  EXPECT_NE(blocked.js()["message"].get<std::string>().find("开通中"), std::string::npos);
  // An order that has been paid for can no longer be cancelled, even though it is not completed
  // yet.
  EXPECT_EQ(c.post(api("orders/cancel"), {{"trade_no", t}}, auth()).status, 400);
  panel.completeOrder(t);
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + t), auth()).data(), 3);
  EXPECT_EQ(c.post(api("orders"), {{"plan_id", "1"}, {"period", "year_price"}}, auth()).status, 200);
}

TEST_F(ShopTest, Coupons) {
  panel.edit([](State &s) {
    // Type 2 takes a percentage off and type 1 a fixed amount. OFF20 is tied to the yearly period
    // and OTHER to plan 7, while the empty lists of MINUS set no limit.
    s.coupons = {{"OFF20", "八折", 2, 20, {"year_price"}, {}},
                 {"MINUS", "减五元", 1, 500, {}, {}},
                 {"OTHER", "别的套餐", 1, 100, {}, {7}}};
  });
  const Client c(a);
  const json off = c.post(api("coupons/check"), {{"code", "OFF20"}, {"plan_id", "1"}}, auth()).data();
  EXPECT_EQ(off["type"], 2);
  EXPECT_EQ(off["value"], 20);
  EXPECT_EQ(off["limit_period"], json::array({"year_price"}));
  // An empty period list goes out as null, not as an empty array.
  EXPECT_TRUE(
      c.post(api("coupons/check"), {{"code", "MINUS"}, {"plan_id", "1"}}, auth()).data()["limit_period"].is_null());
  EXPECT_EQ(c.post(api("coupons/check"), {{"code", "OTHER"}, {"plan_id", "1"}}, auth()).status, 400);
  EXPECT_EQ(c.post(api("coupons/check"), {{"code", "NOPE"}, {"plan_id", "1"}}, auth()).js()["message"], "优惠券无效");
  panel.addFault({.route = "coupons/check", .times = 1, .variant = "true"});
  EXPECT_EQ(c.post(api("coupons/check"), {{"code", "MINUS"}, {"plan_id", "1"}}, auth()).data(), true);

  // The order's total carries the discount; the period limit holds on ordering too.
  EXPECT_EQ(
      c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}, {"coupon_code", "OFF20"}}, auth()).status,
      400);
  // This also shows that the refused monthly order left nothing behind, since an unpaid order
  // would block this one.
  const std::string t =
      c.post(api("orders"), {{"plan_id", "1"}, {"period", "year_price"}, {"coupon_code", "OFF20"}}, auth()).data();
  EXPECT_EQ(panel.journal("orders").back().field("coupon_code"), "OFF20");
  // 20 percent off the yearly 10000 leaves 8000.
  EXPECT_EQ(c.get(api("orders"), auth()).data()[0]["total_amount"], 8000);
  c.post(api("orders/cancel"), {{"trade_no", t}}, auth());
  c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}, {"coupon_code", "MINUS"}}, auth());
  // The monthly 1000 less the fixed 500. Index 0 must be the new order and not the cancelled one,
  // so the list has to start with the newest.
  EXPECT_EQ(c.get(api("orders"), auth()).data()[0]["total_amount"], 500);
}

TEST_F(ShopTest, BalancePaymentGivesThePlanAtOnce) {
  panel.edit([](State &s) {
    Account *u = s.account("user@quillon.test");
    // The account starts with no plan and no expiry but with some used traffic, so the checks
    // below can see the payment fill in the first two and reset the third.
    u->planId = nullptr;
    u->expiredAt = nullptr;
    u->u = 5;
  });
  setBalance(1200);
  const Client c(a);
  const std::string t = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data();
  EXPECT_EQ(c.post(api("orders/pay"), {{"trade_no", t}, {"method", "2"}}, auth()).data(), true);
  const json sub = c.get(api("me/subscription"), auth()).data();
  EXPECT_EQ(sub["plan_id"], 1);
  EXPECT_EQ(sub["u"], 0);
  // With no earlier expiry to extend, the month counts from now: 30 days of 86400 seconds, give or
  // take five seconds for the time the calls take.
  EXPECT_NEAR(sub["expired_at"].get<double>(), panel.state().now() + 30 * 86400, 5);
  EXPECT_EQ(c.get(api("me"), auth()).data()["balance"], 200) << "¥12 less the month's ¥10";
}

// An order above the balance is refused and changes nothing; one of exactly
// the balance empties it. A balance the panel keeps as a text counts too.
TEST_F(ShopTest, BalancePaymentsTakeNoMoreThanTheBalance) {
  const Client c(a);
  const auto order = [&](const char *period) {
    // get throws if the answer is not a string, so a refused order ends the test here instead of
    // passing on a bad number.
    return c.post(api("orders"), {{"plan_id", "1"}, {"period", period}}, auth()).data().get<std::string>();
  };
  // Asks the panel anew on each call, so the value is the one a client would see and not a cached
  // one.
  const auto balance = [&] { return c.get(api("me"), auth()).data()["balance"]; };
  setBalance(1200);
  const std::string year = order("year_price");  // ¥100
  const Answer refused = c.post(api("orders/pay"), {{"trade_no", year}, {"method", "2"}}, auth());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.js(), json({{"data", false}, {"message", "余额不足"}}));
  EXPECT_EQ(balance(), 1200);
  // The refused payment leaves the order unpaid, which is why it must be cancelled before the
  // monthly one can be made.
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + year), auth()).data(), 0);
  c.post(api("orders/cancel"), {{"trade_no", year}}, auth());

  setBalance("1000");
  const std::string month = order("month_price");  // ¥10
  EXPECT_EQ(c.post(api("orders/pay"), {{"trade_no", month}, {"method", "2"}}, auth()).data(), true);
  // The balance went in as a text but must come back as the number 0; the string "0" would not
  // compare equal.
  EXPECT_EQ(balance(), 0);
  EXPECT_EQ(c.get(api("orders/status?trade_no=" + month), auth()).data(), 3);
  // Paid once: a second checkout is refused before it can take anything.
  EXPECT_EQ(c.post(api("orders/pay"), {{"trade_no", month}, {"method", "2"}}, auth()).js()["message"], "订单已支付");
  EXPECT_EQ(balance(), 0);
}

TEST_F(ShopTest, Notices) {
  panel.edit([](State &s) {
    // Later notices get later times, 1001 to 1007, and number 6 is hidden. The first page of five
    // is then t7, t5, t4, t3, t2, which leaves t1 for the second.
    for (int i = 1; i <= 7; ++i) s.notices.push_back({i, "t" + std::to_string(i), "<p>c</p>", 1000 + i, i != 6});
  });
  const Answer first = Client(a).get(api("notices?current=1&pageSize=5"), auth());
  ASSERT_EQ(first.data().size(), 5u);
  EXPECT_EQ(first.data()[0]["title"], "t7") << "newest first";
  EXPECT_EQ(first.data()[1]["title"], "t5") << "hidden ones left out";
  // The total counts the visible notices over both pages, not the five on this one.
  EXPECT_EQ(first.js()["total"], 6);
  EXPECT_EQ(Client(a).get(api("notices?current=2&pageSize=5"), auth()).data().size(), 1u);
  panel.addFault({.route = "notices", .times = 1, .variant = "nested"});
  // The nested variant wraps the list once more, so it is found under data inside data.
  EXPECT_EQ(Client(a).get(api("notices?current=1&pageSize=5"), auth()).data()["data"].size(), 5u);
}

TEST_F(ShopTest, VersionCallWantsTheSubscriptionToken) {
  panel.edit([](State &s) {
    // The trailing "!" makes this an irregular version, which has to reach the client unchanged.
    s.app.macosVersion = "2.0.0!";
    s.app.macosDownloadUrl = "https://download.example/quillon";
  });
  const Client c(a);
  EXPECT_EQ(c.get(api("app/version?token=nope")).status, 403);
  const json d = c.get(api("app/version?token=" + user().subToken)).data();
  // An exact comparison, so no further fields may appear while just the macOS values are set.
  EXPECT_EQ(d, json({{"macos_version", "2.0.0!"}, {"macos_download_url", "https://download.example/quillon"}}));
  // The token in the query is all that identifies the caller, and no authorization header goes
  // with it.
  EXPECT_FALSE(panel.journal("app/version").back().hasHeader("authorization"));
  panel.addFault({.route = "app/version", .times = 1, .variant = "data-not-object"});
  EXPECT_TRUE(c.get(api("app/version?token=" + user().subToken)).data().is_string());
}

TEST_F(ShopTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(Client(a).get(api("nothing")).status, 404);
  // A known path called with the wrong method gives 405, while an unknown path gives 404, inside
  // the API prefix or outside it.
  EXPECT_EQ(Client(a).get(api("auth/signin")).status, 405);
  EXPECT_EQ(Client(a).send("DELETE", api("orders"), {}, {}, auth()).status, 405);
  EXPECT_EQ(Client(a).get("/elsewhere").status, 404);
}

}  // namespace
}  // namespace quillon::panel::test
