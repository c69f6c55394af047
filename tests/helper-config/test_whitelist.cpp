// The whitelist and the injection: the app's own document, hostile documents,
// key folding, the system-proxy mode and the output form.

#include "base/json_out.h"
#include "desktop/helpercfg/keyfold.h"
#include "desktop/helpercfg/sanitize.h"
#include "kit.h"
#include "wl_kit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace vesk {
namespace {

using helpercfg::Json;
using wltest::FilterFixture;

// A file that cannot be opened gives an empty string, not an error; callers use that to tell a
// missing data file. Binary mode keeps the bytes as they are for exact comparison.
std::string readFile(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reason comes from the live table, so rewording it does not break the tests, while a key
// missing from the table makes at() throw.
std::string reasonOf(const std::string &key) { return helpercfg::T().DropReasons.at(key); }

// Fits top-level keys in their canonical spelling. Folded spellings and nested paths have other
// wordings, which the tests build in place.
std::string dropped(const std::string &key) { return "业务配置里的 " + key + " 已被丢弃:" + reasonOf(key); }

// Tests set the simulated surroundings in fx (busy ports, trusted folders), run a document through
// an injection, then read the output and fx.tried. The secret is fixed so that whole outputs can
// be compared byte by byte.
class Whitelist : public ::testing::Test {
 protected:
  FilterFixture fx;
  const std::string secret = "0123456789abcdef0123456789abcdef";

  // An Outcome is true when it holds a failure, so EXPECT_FALSE means success, and f->text is read
  // only if there is a failure to print.
  FilteredConfig tun(const std::string &doc) {
    FilteredConfig out;
    Outcome f = injectDesktopConfig(fx.d, doc, secret, &out);
    EXPECT_FALSE(f) << f->text;
    return out;
  }
  // Parsing hides key order, escaping and number form; tests about those must look at tun().bytes.
  Json tunJson(const std::string &doc) { return Json::parse(tun(doc).bytes); }
};

// The app's document through TUN injection: exactly the two refusals the app
// always provokes, and the helper's own sections.
TEST_F(Whitelist, TheAppsDocumentGivesTheExactKernelDocument) {
  const std::string doc = readFile(VESK_WL_DATA "/app_kernel_config.json");
  ASSERT_FALSE(doc.empty());
  FilteredConfig out = tun(doc);
  EXPECT_EQ(out.warnings, (std::vector<std::string>{dropped("geo_dir"), dropped("tun_mtu")}));
  // The injection's output has no closing newline, so those an editor may have left in the data
  // file are trimmed before the exact comparison.
  std::string expected = readFile(VESK_WL_DATA "/app_kernel_config.expected");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(out.bytes, expected);
  EXPECT_EQ(out.port, 0);
  // TUN mode probes for a port too, although out.port stays 0. The first candidate is free, so the
  // search ends after one try.
  EXPECT_EQ(fx.tried, (std::vector<int>{12450}));
}

// The model's live golden document, when this tree has it: the same two warnings.
TEST_F(Whitelist, TheModelsCurrentGoldenDocumentGivesOnlyTheTwoRefusals) {
  // An empty result stands for a missing file, and the test is then skipped, not failed. As that
  // document can change, only its warnings and two injected values are checked, not its full
  // output.
  const std::string doc = readFile(VESK_APP_GOLDEN);
  if (doc.empty()) GTEST_SKIP() << "the model's golden document is not in this tree";
  FilteredConfig out = tun(doc);
  EXPECT_EQ(out.warnings, (std::vector<std::string>{dropped("geo_dir"), dropped("tun_mtu")}));
  Json k = Json::parse(out.bytes);
  EXPECT_EQ(k["tun_mtu"], 9000);
  EXPECT_EQ(k["dns"]["fake_ip_state_path"], fx.paths().fakeIPStateBase);
}

// Everything the helper would normally add is unavailable at once, and the document must still
// come out usable. With all ten ports from 12450 to 12459 busy, TUN mode goes on without one,
// whereas the system-proxy mode fails with kPortExhausted.
TEST_F(Whitelist, UntrustedFoldersAndNoFreePort) {
  fx.trusted.clear();
  for (int p = 12450; p <= 12459; ++p) fx.busy.insert(p);
  fx.tun = {"", ""};
  FilteredConfig out = tun(R"({"dns":{"fake_ip":true},"geox_url":"https://x/geo","mode":"rule","geo_dir":"/tmp"})");
  // Order counts: the warnings about dropped keys come first, the one about the state path that
  // could not be injected comes last.
  EXPECT_EQ(
      out.warnings,
      (std::vector<std::string>{
          dropped("geo_dir"),
          "业务配置里的 geox_url 已被丢弃:小助手手里没有受控的 geo 目录,不能让内核按业务配置给的地址往磁盘下载文件",
          "dns.fake_ip_state_path 没有注入:小助手手里没有受控的状态目录 —— 内核这次不持久化 fake-ip 池"}));
  // Neither geo_dir nor fake_ip_state_path appears, because there is no trusted folder to point
  // them at. The control socket, secret, TUN section and MTU do not depend on those folders and
  // are still added.
  EXPECT_EQ(out.bytes,
            "{\"auto_detect_interface\":true,\"dns\":{\"fake_ip\":true},\"external_controller_unix\":"
            "\"/Library/Application Support/Quillon/run/control.sock\",\"mode\":\"rule\",\"secret\":\"" +
                secret +
                "\",\"tun\":{\"address\":\"198.51.100.73/30\",\"address_v6\":\"\",\"auto_route\":true,"
                "\"dns_hijack\":\"198.51.100.73\",\"name\":\"utun\",\"stack\":\"gvisor\"},\"tun_mtu\":9000}");
  EXPECT_EQ(fx.tried.size(), 10u);
}

// One document for Sanitize with the exact warnings, in order, and the expected remains.
struct Case {
  const char *name;
  const char *doc;
  std::vector<std::string> warnings;
  // Null skips the comparison in the loop. The text leaves out geo_dir, because the loop adds it
  // to every expectation.
  const char *clean;  // Sanitize's result, compact and sorted
};

// Sanitize is called directly, without the injection, so the clean documents show what is left of
// the caller's keys before the helper adds its socket, secret and TUN section.
TEST_F(Whitelist, HostileDocumentsAreFilteredKeyByKey) {
  const std::string prov = fx.paths().providersDir;
  const std::string hostsServer = helpercfg::T().DNSHostsFileDrops.at("DNSServerConfig.hosts_files");
  const std::string hostsPref = helpercfg::T().DNSHostsFileDrops.at("DNSPreferredSource.hosts_files");
  // An xdrive section survives only under its exact name and with service "template". Of the six
  // outbounds, the first passes; the others fail by spelling, by a second folded "Service", by
  // being a plain string or by having no service. Their parent objects stay as {}, so array
  // positions do not shift.
  const std::string xdrive = helpercfg::T().GuardedNested.at("XDriveConfig.remote_folder");
  // Nested warnings are grouped by canonical key, cache_state_path before fake_ip_state_path, and
  // within a group by spelling, capitals first. A folded spelling is quoted and followed by the
  // name the kernel would read it as.
  const std::string nestedFake = helpercfg::T().NestedDrops.at("dns").at("fake_ip_state_path");
  const std::string nestedCache = helpercfg::T().NestedDrops.at("dns").at("cache_state_path");
  const std::string initial = helpercfg::T().ProviderItemDrops.at("initial_path");
  // A folded spelling is removed even when the canonical key is present: "Outbounds" goes and
  // "outbounds" stays, with no merging. "TUN" gets this warning, while the exact "tun" disappears
  // silently, since the helper writes that section itself.
  const std::string nonCanon = " 的非规范写法(大小写/分隔符/Unicode 折叠不同),特权小助手只认规范键名";
  // With this folder present, geox_url and geo_auto_update pass without a warning; the test with
  // untrusted folders shows geox_url dropped when it is missing.
  const std::string geo = fx.paths().geoDir;
  // A blank provider name is replaced by "#" and the item's zero-based index, so the third item is
  // "#2". The file name is the first 32 hex digits of the hash; the item named "a" gets ca978112…
  // in the same way.
  const std::string cache2 = prov + "/b6b52c0e41dd6e18a31636deb586175b.cache";  // SHA-256 of "#2"
  // Positions matter: the provider checks after the loop take their document from cases[7], so a
  // case inserted before that one shifts the index.
  std::vector<Case> cases = {
      {"listeners and controllers",
       R"({"listen":"0.0.0.0:1","inbounds":[{"type":"socks"}],"allow_lan":true,"bind_address":"*","tunnels":[],
           "authentication":["u:p"],"external_controller":"0.0.0.0:9090","external_controller_tls":"x",
           "external_controller_unix":"/tmp/c.sock","external_controller_pipe":"p","external_controller_cert":"c",
           "external_controller_key":"k","secret":"s","pprof":true,"netns":"n"})",
       {dropped("allow_lan"), dropped("authentication"), dropped("bind_address"), dropped("external_controller"),
        dropped("external_controller_cert"), dropped("external_controller_key"), dropped("external_controller_pipe"),
        dropped("external_controller_tls"), dropped("external_controller_unix"), dropped("inbounds"), dropped("listen"),
        dropped("netns"), dropped("pprof"), dropped("secret"), dropped("tunnels")},
       "{}"},
      {"paths and TUN settings",
       R"({"log_file":"/etc/passwd","state_path":"/var/s","geo_dir":"/tmp/g","tun_mtu":1,"tun_icmp_forward":true,
           "tun_import":{},"auto_detect_interface":false,"tun":{"auto_route":false}})",
       {dropped("auto_detect_interface"), dropped("geo_dir"), dropped("log_file"), dropped("state_path"),
        dropped("tun_icmp_forward"), dropped("tun_import"), dropped("tun_mtu")},
       "{}"},
      {"non-canonical spellings are dropped, not corrected",
       "{\"Outbounds\":[],\"TUN\":{},\"tun\":{},\"External-Controller\":\"0.0.0.0:1\",\"bloc\xE2\x84\xAA_quic\":true,"
       "\"\xC5\xBF"
       "ecret\":\"s\",\"outbounds\":[]}",
       {"业务配置里的 \"External-Controller\" 已被丢弃:它是 external_controller" + nonCanon,
        "业务配置里的 \"Outbounds\" 已被丢弃:它是 outbounds" + nonCanon,
        "业务配置里的 \"TUN\" 已被丢弃:它是 tun" + nonCanon,
        "业务配置里的 \"bloc\xE2\x84\xAA_quic\" 已被丢弃:它是 block_quic" + nonCanon,
        "业务配置里的 \"\xC5\xBF"
        "ecret\" 已被丢弃:它是 secret" +
            nonCanon},
       R"({"outbounds":[]})"},
      {"unknown keys in one warning",
       R"({"zeta":1,"alpha":{"x":1},"hosts":{"a":"1.2.3.4"},"mode":"rule"})",
       {"业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):alpha、hosts、zeta"},
       R"({"mode":"rule"})"},
      {"nested state paths in dns",
       R"({"dns":{"Fake-IP-State-Path":"/x","cache_state_path":"/y","CacheStatePath":"/z","fake_ip":true}})",
       {"业务配置里的 dns.\"CacheStatePath\"(内核按 cache_state_path 解析)已被丢弃:" + nestedCache,
        "业务配置里的 dns.cache_state_path 已被丢弃:" + nestedCache,
        "业务配置里的 dns.\"Fake-IP-State-Path\"(内核按 fake_ip_state_path 解析)已被丢弃:" + nestedFake},
       R"({"dns":{"fake_ip":true}})"},
      {"hosts files under dns",
       R"({"dns":{"servers":[{"hosts_files":["/etc/x"],"address":""},{"Hosts-Files":["/a"],"address":"1.2.3.4"},
           {"hosts_files":[],"Address":"  ","address":" "},{"hosts_files":[],"address":5}],
           "fallback_filter":{"hosts_files":["/b"],"deep":[{"HOSTS_FILES":"/c"}]}, "hosts_files":"/d"}})",
       {"业务配置里的 dns.hosts_files 已被丢弃:" + hostsPref,
        "业务配置里的 dns.fallback_filter.hosts_files 已被丢弃:" + hostsPref,
        "业务配置里的 dns.fallback_filter.deep[0].HOSTS_FILES 已被丢弃:" + hostsPref,
        "业务配置里的 dns.servers[0].hosts_files 已被丢弃:" + hostsServer,
        "业务配置里的 dns.servers[1].Hosts-Files 已被丢弃:" + hostsServer,
        "业务配置里的 dns.servers[2].hosts_files 已被丢弃:" + hostsServer,
        "业务配置里的 dns.servers[3].hosts_files 已被丢弃:" + hostsServer},
       R"({"dns":{"fallback_filter":{"deep":[{}]},"servers":[{"address":"hosts"},{"address":"1.2.3.4"},{"address":"hosts"},{"address":5}]}})"},
      {"xdrive sections anywhere under an allowed key",
       R"({"outbounds":[{"xdrive":{"service":"template","remote_folder":"/r"}},{"XDrive":{"service":"local"}},
           {"x_drive":{"service":"Template"}},{"xdrive":{"service":"template","Service":"local"}},
           {"deep":{"xdrive":"/etc"}},{"xdrive":{"remote_folder":"/r"}}]})",
       {"业务配置里的 outbounds[1].XDrive 已被丢弃:" + xdrive, "业务配置里的 outbounds[2].x_drive 已被丢弃:" + xdrive,
        "业务配置里的 outbounds[3].xdrive 已被丢弃:" + xdrive,
        "业务配置里的 outbounds[4].deep.xdrive 已被丢弃:" + xdrive,
        "业务配置里的 outbounds[5].xdrive 已被丢弃:" + xdrive},
       R"({"outbounds":[{"xdrive":{"remote_folder":"/r","service":"template"}},{},{},{},{"deep":{}},{}]})"},
      {"provider paths are forced into the helper's folder",
       R"({"proxy_providers":[{"name":"a","path":"/etc/passwd","Initial-Path":"/etc/shadow"},"str",
           {"path":"/etc/hosts","name":" "},{"name":"b","path":"  "},{"name":"c","PATH":7}],
           "rule_providers":{"x":{"path":"/etc/passwd"}}})",
       {"proxy_providers[a] 的 Initial-Path 已被丢弃:" + initial,
        "proxy_providers[a] 的 path 已被强制改写成 " + prov +
            "/ca978112ca1bbdcafac231b39a23dc4d.cache —— 小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件",
        "proxy_providers[#2] 的 path 已被强制改写成 " + cache2 +
            " —— 小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件"},
       nullptr},
      {"geo-gated keys with a trusted folder", R"({"geox_url":"https://x","geo_auto_update":true})", {}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json biz = Json::parse(c.doc);
    helpercfg::Result r = helpercfg::Sanitize(biz, {prov, geo});
    // The vectors must match in order and length, so a missing, extra or reordered warning fails
    // the case.
    EXPECT_EQ(r.warnings, c.warnings);
    if (c.clean != nullptr) {
      Json want = Json::parse(c.clean);
      // Given a trusted folder, Sanitize writes its own geo_dir into the result, even when nothing
      // else is left of the document.
      want["geo_dir"] = geo;
      EXPECT_EQ(DumpSorted(r.clean), DumpSorted(want));
    }
  }

  // Provider items: rewritten paths, the blank and non-text ones simply gone,
  // a provider map untouched.
  helpercfg::Result r = helpercfg::Sanitize(Json::parse(cases[7].doc), {prov, geo});
  // Item "a" also loses its Initial-Path, and the blank name stays " " in the output although its
  // file is named after "#2". Items "b" and "c" lose their path without a warning, as the case's
  // list shows.
  EXPECT_EQ(DumpSorted(r.clean["proxy_providers"]),
            "[{\"name\":\"a\",\"path\":\"" + prov +
                "/ca978112ca1bbdcafac231b39a23dc4d.cache\"},\"str\",{\"name\":\" \",\"path\":\"" + cache2 +
                "\"},{\"name\":\"b\"},{\"name\":\"c\"}]");
  EXPECT_EQ(DumpSorted(r.clean["rule_providers"]), R"({"x":{"path":"/etc/passwd"}})");
  // Without a trusted providers folder the path is removed instead.
  r = helpercfg::Sanitize(Json::parse(R"({"rule_providers":[{"path":"/etc/hosts"}]})"), {"", ""});
  // An item with no name at all is labelled by its index as well, here "#0".
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"rule_providers[#0] 的 path 已被去掉(小助手手里还没有受控的 provider "
                                                  "目录):URL 型 provider 照常工作,只是不落盘缓存"}));
  EXPECT_EQ(DumpSorted(r.clean), R"({"rule_providers":[{}]})");
  // A name that tries to leave the folder cannot: only its hash is used.
  EXPECT_EQ(helpercfg::ProviderCachePath("/p/", "../../etc/passwd").rfind("/p/", 0), 0u);
  EXPECT_EQ(helpercfg::ProviderCachePath("/p/", "../../etc/passwd").find(".."), std::string::npos);
}

// The filter first removes the folded spelling, then the injection writes the canonical one. Were
// the old key left in, dns would hold two keys that the kernel reads as the same setting.
// Comparing the full section proves that just one remains.
TEST_F(Whitelist, TheHelpersOwnStatePathReplacesAnyFoldedSpelling) {
  Json k = tunJson(R"({"dns":{"Fake-IP-State-Path":"/x","fake_ip":true}})");
  EXPECT_EQ(k["dns"].dump(), "{\"fake_ip\":true,\"fake_ip_state_path\":\"" + fx.paths().fakeIPStateBase + "\"}");
}

// The folded form serves for comparing keys and is not what gets written out. It drops "_" and
// "-", and brings letters that differ only by case to one form, so "tun_mtu", "Tun-MTU" and
// "TUNMTU" are equal.
TEST(KeyFold, FoldsCaseSeparatorsAndUnicodeOrbits) {
  using helpercfg::FoldKey;
  EXPECT_EQ(FoldKey("tun_mtu"), "TUNMTU");
  EXPECT_EQ(FoldKey("Tun-MTU"), "TUNMTU");
  EXPECT_EQ(FoldKey("TUNMTU"), "TUNMTU");
  EXPECT_EQ(FoldKey("\xE2\x84\xAA"), "K");             // Kelvin sign
  EXPECT_EQ(FoldKey("\xC5\xBF"), "S");                 // long s
  EXPECT_EQ(FoldKey("a\xFF"
                    "b"),
            "A\xEF\xBF\xBD"
            "B");  // invalid byte -> U+FFFD
  // In these samples the form chosen is the lowest code point among the case variants. That gives
  // the capital for sigma but the small letter for sharp s, whose capital was encoded much higher.
  EXPECT_EQ(FoldKey("\xCF\x82"), "\xCE\xA3");          // final sigma -> capital sigma
  EXPECT_EQ(FoldKey("\xE1\xBA\x9E"), "\xC3\x9F");      // capital sharp s -> sharp s
  // A key made only of separators folds to the empty string.
  EXPECT_EQ(FoldKey("_-_"), "");
  // The five top-level tables: 77 keys with 77 different folded forms.
  const auto &t = helpercfg::T();
  EXPECT_EQ(t.Allowed.size(), 49u);
  EXPECT_EQ(t.GeoGated.size(), 3u);
  EXPECT_EQ(t.ProviderKeys.size(), 2u);
  EXPECT_EQ(t.HandledElsewhere.size(), 1u);
  EXPECT_EQ(t.DropReasons.size(), 22u);
  // 49 + 3 + 2 + 1 + 22 = 77. Two keys with the same folded form would share one entry and make
  // this number smaller than the sum. Adding a key to a table means raising its count and this
  // one.
  EXPECT_EQ(t.canonical.size(), 77u);

  Json m = Json::parse(R"({"Path":1,"path":2,"PATH":3,"other":4})");
  // All matching spellings are returned in byte order, capitals before small letters.
  EXPECT_EQ(helpercfg::foldedKeys(m, "path"), (std::vector<std::string>{"PATH", "Path", "path"}));
  // The name asked for is folded too, and matches all three spellings; the value returned is that
  // of "path", the last of them in byte order.
  EXPECT_EQ(*helpercfg::lookupFolded(m, "p-a-t-h"), 2);
  // The three spellings are replaced by a single canonical key, and unrelated keys stay.
  helpercfg::SetControlled(m, "path", "x");
  EXPECT_EQ(m.dump(), R"({"other":4,"path":"x"})");
}

// The mode depends on the exact key "listen" holding text that is not blank. Whatever else comes
// in, unreadable documents included, counts as TUN mode, where the injection then filters or
// refuses it.
TEST_F(Whitelist, SystemProxyModeTakesOnlyThePortOfListen) {
  EXPECT_TRUE(isFastMode(R"({"listen":"127.0.0.1:7890"})"));
  EXPECT_FALSE(isFastMode(R"({"listen":"  "})"));
  EXPECT_FALSE(isFastMode(R"({"listen":7890})"));
  EXPECT_FALSE(isFastMode(R"({"Listen":"127.0.0.1:7890"})"));
  EXPECT_FALSE(isFastMode("not json"));
  EXPECT_FALSE(isFastMode("null"));

  // The port is what follows the last colon, as "[::1]:7890" shows, with blanks trimmed and a plus
  // sign accepted. A missing colon, other text, a number too large or a value that is not text
  // gives 0.
  for (auto [text, port] : std::vector<std::pair<const char *, int>>{{"\"127.0.0.1:7890\"", 7890},
                                                                     {"\":7890\"", 7890},
                                                                     {"\"[::1]:7890\"", 7890},
                                                                     {"\"7890\"", 0},
                                                                     {"\"h: 42 \"", 42},
                                                                     {"\"h:x\"", 0},
                                                                     {"\"h:+8\"", 8},
                                                                     {"\"h:99999999999999999999\"", 0},
                                                                     {"7890", 0}}) {
    EXPECT_EQ(portOf(Json::parse(text)), port) << text;
  }

  // wanted is the port read from listen and port the one really used. A busy 7890 moves on to
  // 7891; 80 is never tried and the search starts at 12450 instead, as it does for "x", which has
  // no port.
  struct FastCase {
    const char *listen;
    std::set<int> busy;
    std::vector<int> tried;
    int port;
    int wanted;
  } cases[] = {
      {"127.0.0.1:7890", {7890}, {7890, 7891}, 7891, 7890},
      {"0.0.0.0:80", {}, {12450}, 12450, 80},
      {"x", {}, {12450}, 12450, 0},
  };
  for (const FastCase &c : cases) {
    SCOPED_TRACE(c.listen);
    fx.busy = c.busy;
    // The fixture keeps adding to this list, so it is emptied before each case; otherwise the
    // ports of the previous case would be compared too.
    fx.tried.clear();
    FilteredConfig out;
    // The document also carries a tun section, which this mode leaves out without a warning, and a
    // folded "Listen", which gets one. With the port notice that makes exactly two warnings.
    const std::string doc =
        std::string(R"({"listen":")") + c.listen + R"(","tun":{"x":1},"Listen":"1:2","mode":"rule"})";
    ASSERT_TRUE(isFastMode(doc));
    ASSERT_FALSE(injectFastConfig(fx.d, doc, secret, &out));
    EXPECT_EQ(fx.tried, c.tried);
    EXPECT_EQ(out.port, c.port);
    ASSERT_EQ(out.warnings.size(), 2u);
    EXPECT_EQ(out.warnings[0],
              "业务配置里的 \"Listen\" 已被丢弃:它是 listen 的非规范写法(大小写/分隔符/Unicode "
              "折叠不同),特权小助手只认规范键名");
    EXPECT_EQ(out.warnings[1], "代收点模式:listen 只取端口(要 " + std::to_string(c.wanted) + ",实用 " +
                                   std::to_string(c.port) + "),监听地址强制为 127.0.0.1");
    EXPECT_EQ(out.bytes, "{\"external_controller_unix\":\"" + fx.paths().controlSock + "\",\"geo_dir\":\"" +
                             fx.paths().geoDir + "\",\"listen\":\"127.0.0.1:" + std::to_string(c.port) +
                             "\",\"mode\":\"rule\",\"secret\":\"" + secret + "\"}");
  }

  // Near the top of the port range only the ports up to 65535 are tried.
  fx.busy = {65530, 65531, 65532, 65533, 65534, 65535};
  fx.tried.clear();
  FilteredConfig out;
  Outcome f = injectFastConfig(fx.d, R"({"listen":"127.0.0.1:65530"})", secret, &out);
  // The kernel cannot serve as a proxy without a port, so running out of them is a failure here,
  // not a warning.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, codes::kPortExhausted);
  EXPECT_EQ(f->text, "本地端口全被占用了(试过 65530-65535),请关掉别的代理软件再试");
  EXPECT_EQ(fx.tried, (std::vector<int>{65530, 65531, 65532, 65533, 65534, 65535}));

  // A number listen stays in TUN mode and is refused there.
  out = tun(R"({"listen":7890})");
  // isFastMode is false for a number, so the start would take the TUN path, where listen is
  // dropped like other keys that are not allowed.
  EXPECT_EQ(out.warnings, (std::vector<std::string>{dropped("listen")}));
  EXPECT_NE(out.bytes.find("\"tun\":{"), std::string::npos);
}

TEST_F(Whitelist, DocumentsThatCannotBeReadFail) {
  FilteredConfig out;
  Outcome f = injectDesktopConfig(fx.d, "null", secret, &out);
  ASSERT_TRUE(f);
  // "null" is valid JSON, so it gets a text of its own and not a parser's message.
  EXPECT_EQ(f->text, "配置为空");
  EXPECT_EQ(f->code, "");  // the start codes it bad_config
  // An array, a bare string, a cut-off object, trailing text, empty input and a trailing comma:
  // both injections must refuse each of them, and the TUN one must also give a text.
  for (const char *bad : {"[1]", "\"x\"", "{", "{} x", "", "{\"a\":1,}"}) {
    f = injectDesktopConfig(fx.d, bad, secret, &out);
    ASSERT_TRUE(f) << bad;
    EXPECT_FALSE(f->text.empty()) << bad;
    EXPECT_TRUE(injectFastConfig(fx.d, bad, secret, &out)) << bad;
  }
  // Deep nesting is refused before the tree is walked; a sane depth passes.
  std::string deep = "{\"rules\":" + std::string(600, '[') + std::string(600, ']') + "}";
  // The outer object and 600 arrays make 601 levels, over the limit of 512. The 200 arrays further
  // down stay well below it.
  f = injectDesktopConfig(fx.d, deep, secret, &out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "配置嵌套超过 512 层,拒绝读取");
  std::string fine = "{\"rules\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(injectDesktopConfig(fx.d, fine, secret, &out));
  // Brackets inside strings do not count.
  EXPECT_FALSE(injectDesktopConfig(fx.d, "{\"mode\":\"" + std::string(600, '[') + "\"}", secret, &out));
}

// The same document is read twice, parsed for values and as raw bytes for the written form, which
// parsing would hide.
TEST_F(Whitelist, OutputFormOfNumbersAndTexts) {
  Json k = tunJson(
      "{\"ntp\":{\"n\":9007199254740993,\"big\":1e21,\"small\":1e-7,\"f\":1.5,\"neg\":-3},"
      "\"mode\":\"<a&b>\xE2\x80\xA8\xFF\",\"final\":\"x\",\"final\":\"y\"}");
  const std::string bytes = tun("{\"ntp\":{\"n\":9007199254740993,\"big\":1e21,\"small\":1e-7,\"f\":1.5,\"neg\":-3},"
                                "\"mode\":\"<a&b>\xE2\x80\xA8\xFF\",\"final\":\"x\",\"final\":\"y\"}")
                                .bytes;
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes out as 9007199254740992. Whole numbers in that range keep their plain form, while 1e21
  // gains a plus sign.
  EXPECT_NE(bytes.find("\"ntp\":{\"big\":1e+21,\"f\":1.5,\"n\":9007199254740992,\"neg\":-3,\"small\":1e-7}"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"mode\":\"\\u003ca\\u0026b\\u003e\\u2028\xEF\xBF\xBD\""), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"final\":\"y\""), std::string::npos) << "the last of repeated keys wins";
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(k["auto_detect_interface"], true);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Growth of the peak resident size while fn runs, in KiB, measured in a child
// process so that nothing else in this one counts.
long peakGrowthKiB(const std::function<void()> &fn) {
  // The child sends its result through this pipe; a negative return tells the caller that there
  // was no measurement.
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  // The child must leave through _exit: returning would run the rest of the test program a second
  // time, and a normal exit would run handlers inherited from the parent.
  if (pid == 0) {
    ::close(p[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    fn();
    ::getrusage(RUSAGE_SELF, &after);
    // The first reading is taken after the fork, so memory the parent used earlier, such as the
    // parsed input, is part of the baseline and not of the growth.
    const long grew = after.ru_maxrss - before.ru_maxrss;
    (void)!::write(p[1], &grew, sizeof grew);
    ::_exit(0);
  }
  ::close(p[1]);
  long grew = -1;
  // A child that ends before writing leaves the pipe empty, and the read returns 0 bytes, which
  // becomes -1. That works because the parent has closed its own write end; otherwise the read
  // would block for ever.
  if (::read(p[0], &grew, sizeof grew) != static_cast<ssize_t>(sizeof grew)) grew = -1;
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return grew;
}

// A deep dns section over a large leaf: the filter must not hold a copy of the
// leaf for every level it walks through (a few MB of request, gigabytes of memory).
TEST(WhitelistMemory, DeepDnsSectionsAreWalkedWithoutACopyPerLevel) {
  // The leaf has 100,001 zeros under 300 nested objects. A copy held for each level would mean
  // about 30 million elements, over 64 MiB even at 4 bytes each.
  std::string doc = R"({"dns":)";
  for (int i = 0; i < 300; ++i) doc += R"({"a":)";
  doc += "[0";
  for (int i = 0; i < 100000; ++i) doc += ",0";
  doc += "]";
  doc += std::string(300, '}');
  doc += "}";
  // Parsing happens outside the measured function, so the input tree does not count towards the
  // growth.
  const Json biz = Json::parse(doc);
  const long grew = peakGrowthKiB([&] {
    helpercfg::Result r = helpercfg::Sanitize(biz, {"", ""});
    // A filter that threw the section away would use little memory and pass for the wrong reason.
    // Leaving here writes nothing to the pipe, so the result is -1 and the check below fails.
    if (r.clean.find("dns") == r.clean.end()) ::_exit(1);
  });
  ASSERT_GE(grew, 0);
  // The limit is 64 MiB, which leaves room for the result's own copy of the leaf but not for one
  // per level.
  EXPECT_LT(grew, 64 * 1024) << "peak grew by " << grew << " KiB";
}

}  // namespace
}  // namespace vesk
