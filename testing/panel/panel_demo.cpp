// The demonstration panel's content.
#include "panel_crypto.h"
#include "panel_state.h"

namespace quillon::panel {

namespace {

// Names in share links travel percent-encoded.
std::string pct(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, unsigned so that the shifts give valid indexes; the three UTF-8 bytes of 香
  // become %E9%A6%99.
  for (const unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> demoLinks() {
  return demoLinks({24431, 24432, 24433, 24434, 24435, 24436, 24437}, "127.0.0.1");
}

// The position in ports decides which node gets which port, so the array and the list below must
// stay in step; index 4 is the vmess node and 5 the mierus one, which carries its port in the
// query.
std::vector<std::string> demoLinks(const std::array<int, kDemoNodeCount> &ports, const std::string &host) {
  // Each node on its own loopback port: the kernel stand-in only needs an
  // address it can route, and nothing leaves the machine.
  const auto at = [&ports, &host](size_t i) { return host + ":" + std::to_string(ports[i]); };
  // The name stays unencoded here because the whole JSON is Base64-encoded below. The host is
  // pasted in as it is, so it must not hold quotes or backslashes.
  const std::string vmess = R"({"v":"2","ps":"🇹🇼 台湾 01","add":")" + host + R"(","port":")" +
                            std::to_string(ports[4]) +
                            R"(",)"
                            R"("id":"6f1c2a70-3c5e-4d1b-9a43-0a1b2c3d4e5f","aid":"0","scy":"auto",)"
                            R"("net":"tcp","type":"none","host":"","path":"","tls":""})";
  return {
      "trojan://demo-pass@" + at(0) + "?sni=localhost&allowInsecure=1#" + pct("🇭🇰 香港 01"),
      "anytls://demo-pass@" + at(1) + "?sni=localhost&insecure=1#" + pct("🇯🇵 日本 01"),
      "ss://" + crypto::base64UrlNoPad("aes-128-gcm:demo-pass") + "@" + at(2) + "#" + pct("🇸🇬 新加坡 01"),
      "vless://6f1c2a70-3c5e-4d1b-9a43-0a1b2c3d4e5f@" + at(3) + "?security=tls&sni=localhost&type=tcp#" +
          pct("🇺🇸 美国 01"),
      "vmess://" + crypto::base64(vmess),
      "mierus://demo:demo-pass@" + host + "?port=" + std::to_string(ports[5]) + "&protocol=TCP#" + pct("🇰🇷 韩国 01"),
      "trojan://demo-pass@" + at(6) + "?sni=localhost&allowInsecure=1#" + pct("🇭🇰 香港 02"),
  };
}

// Plans, coupons, methods and notices are assigned over whatever the state held, but the order is
// appended, so a second run would add the paid order again.
void seedDemo(State &s) {
  const int64_t now = s.now();
  const int64_t day = 86400;

  s.site.description = "演示面板:注册需要邮箱验证码,验证码打印在面板程序的输出里;邀请码可填 QUILLON。";
  s.inviteCodes = {"QUILLON"};

  Plan lite;
  lite.id = 1;
  lite.name = "轻享 Lite";
  lite.content = R"([{"feature":"每月 50 GB 流量","support":true},{"feature":"3 台设备同时在线","support":true},)"
                 R"({"feature":"流媒体解锁","support":false}])";
  lite.transferEnable = 50;
  // Prices are in cents: the 2500 further down is the ¥25 on the Pro card.
  lite.prices = {{"month_price", 1500}, {"quarter_price", 4000}, {"year_price", 15000}};
  lite.resetTrafficMethod = 0;

  Plan pro;
  pro.id = 2;
  pro.name = "畅游 Pro";
  pro.content =
      R"(<div class="subscription-container"><div class="subscription-text">畅游 Pro</div><text>热门</text>)"
      R"(<div class="price-text">¥25/月起</div><div class="recommend-text">多数人的选择</div></div>)"
      R"(<p><i class="fa fa-globe"></i> 全球 30+ 地区节点</p><p><i class="fa fa-bolt"></i> 每月 200 GB 高速流量</p>)"
      R"(<hr><p><i class="fa fa-mobile"></i> <b>5</b> 台设备同时在线</p>)";
  pro.transferEnable = 200;
  pro.prices = {{"month_price", 2500}, {"half_year_price", 13800}, {"year_price", 25800}, {"two_year_price", 48000}};
  pro.resetTrafficMethod = 0;

  Plan once;
  once.id = 3;
  once.name = "一次性 500 GB";
  once.content = "500 GB 流量,不限时间,用完为止。";
  once.transferEnable = 500;
  once.prices = {{"onetime_price", 9900}};
  once.resetTrafficMethod = 4;
  s.plans = {lite, pro, once};

  // Type 2 takes off a percentage and type 1 a fixed amount in cents: on 2500, WELCOME takes off
  // 500 and so does MINUS5. YEARLY is tied to year_price.
  s.coupons = {
      {"WELCOME", "新人优惠", 2, 20, {}, {}},
      {"MINUS5", "立减五元", 1, 500, {}, {}},
      {"YEARLY", "年付七折", 2, 30, {"year_price"}, {}},
  };
  // The fourth value is the kind that checkout branches on; with the link empty, checkout builds
  // its own page address or app link.
  s.methods = {
      {1, "在线支付", "Demo", "url", "", ""},
      {2, "余额支付", "Balance", "paid", "", ""},
      {3, "支付 App", "DemoApp", "scheme", "", ""},
  };
  s.notices = {{1, "欢迎使用 Quillon 演示面板",
                "<p>这是演示面板,账号 demo@quillon.test 已开通 <b>畅游 Pro</b>。</p><p>节点都指向本机回环地址。</p>",
                now - day, true}};

  Account &demo = s.addAccount(kDemoEmail, kDemoPassword);
  demo.balance = 1200;
  demo.planId = pro.id;
  // The plan's 200 GB in bytes; the LL suffix matters because the product, 214748364800, does not
  // fit in 32 bits.
  demo.transferEnable = 200LL * 1073741824LL;
  demo.u = 3435973837LL;   // 3.2 GB
  demo.d = 9771050598LL;   // 9.1 GB
  demo.expiredAt = now + 30 * day;
  demo.links = demoLinks();

  Order paid;
  paid.tradeNo = "2024" + std::to_string(now - 30 * day) + "0001";
  paid.email = demo.email;
  paid.planId = pro.id;
  paid.period = "month_price";
  paid.totalAmount = 2500;
  // Status 3 is what checkout treats as paid. The order is stored finished instead of going
  // through payOrder, so the plan, quota and expiry are set by hand above.
  paid.status = 3;
  paid.createdAt = now - 30 * day;
  paid.method = 1;
  s.orders.push_back(paid);
}

}  // namespace quillon::panel
