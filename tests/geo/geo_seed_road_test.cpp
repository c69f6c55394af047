// The helper as the build lays it out, geo/ beside it, as root against the
// stand-ins: it seeds the nine lists without a warning, and the kernel gets
// the app's geographic rules with a folder that holds every list they name.
#include "kernel_config.h"
#include "node.h"
#include "rules_r1.h"
#include "standin_kit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using fakesys::json;
using namespace std::chrono_literals;

namespace {

// One command to the helper's socket as root; the reply.
json ask(const std::string &sock, const json &request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
    const std::string req = request.dump();
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return json::parse(reply, nullptr, false);
}

class GeoSeed : public ::testing::Test {
 protected:
  kit::TempRoot tmp;
  std::string support, geoDir, bin, console, helperLog, sock;
  pid_t helper = -1;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    ::chmod(tmp.dir.c_str(), 0755);
    const std::string sys = tmp.dir + "/sys";
    fs::create_directories(sys);
    fakesys::Root(sys).save(fakesys::typicalMac());
    support = tmp.dir + "/r/Library/Application Support";
    fs::create_directories(support);
    for (const std::string &d : {tmp.dir + "/r", tmp.dir + "/r/Library", support}) ::chmod(d.c_str(), 0755);
    geoDir = support + "/Quillon/geo";
    sock = support + "/Quillon/run/helper.sock";
    // The build's layout: the helper, the kernel and geo/ in one folder.
    bin = tmp.dir + "/bin";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    fs::copy_file(VESK_HELPER_TESTBUILD, bin + "/vesk-helper");
    fs::copy_file(QUILLON_CORE_BIN, bin + "/quillon-core");
    fs::copy(VESK_HELPER_GEO_DIR, bin + "/geo");
    console = tmp.dir + "/console";
    std::ofstream(console).flush();
    helperLog = tmp.dir + "/helper.log";
    helper = kit::spawnTestHelper(bin + "/vesk-helper", sys, support, FAKESYS_TOOL_DIR, console, helperLog);
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(kit::waitFor([&] { return log().find("小助手就绪") != std::string::npos; }, 30s)) << log();
  }
  void TearDown() override {
    if (helper > 0) {
      ::kill(helper, SIGTERM);
      if (kit::waitExit(helper, 30s) == -1) {
        ::kill(helper, SIGKILL);
        kit::waitExit(helper);
      }
    }
    if (HasFailure()) std::fprintf(stderr, "%s\n", log().c_str());
  }
  std::string log() { return kit::slurp(helperLog); }
};

}  // namespace

TEST_F(GeoSeed, SeedsTheNineListsAndTheKernelGetsTheGeographicRules) {
  const std::string L = log();
  EXPECT_NE(L.find("已把随包的 geo 名单播种进 " + geoDir +
                   ":geoip-r1-cn.txt、geoip-r1-telegram.txt、geosite-r1-ai.txt、geosite-r1-appledirect.txt、"
                   "geosite-r1-appleproxy.txt、geosite-r1-cn.txt、geosite-r1-intl.txt、geosite-r1-notcn.txt、"
                   "geosite-r1-vendorcn.txt\n"),
            std::string::npos);
  EXPECT_EQ(L.find("geo 目录 " + geoDir + " 里缺"), std::string::npos) << "no list is missing";
  EXPECT_EQ(L.find("⚠️"), std::string::npos) << "no warning at all";

  // The app's document with some rule folder of the host's; the helper puts its own.
  const QString doc = quillon::KernelConfig::buildMulti(
      {{QStringLiteral("A"), QStringLiteral("trojan://pw@example.com:443#A")}}, 0, QStringLiteral("/host/rulesets"));
  EXPECT_EQ(ask(sock, {{"cmd", "start"}, {"config", doc.toStdString()}, {"client", "Quillon"}}),
            (json{{"ok", true}, {"status", "running"}}));
  const std::string cfgPath = tmp.dir + "/sys/core-1-config.json";
  ASSERT_TRUE(kit::waitFor([&] { return fs::exists(cfgPath); }, 20s));
  const json cfg = json::parse(kit::slurp(cfgPath));
  EXPECT_EQ(cfg["geo_dir"], geoDir);
  EXPECT_EQ(cfg["dns"]["fallback_filter"], (json{{"geoip", true}, {"geoip_code", "r1-cn"}}));

  // Every geographic rule reaches the kernel and names a list its folder holds.
  std::set<std::string> named;
  for (const QString &rule : quillon::r1Rules()) {
    const std::string line = rule.toStdString();
    EXPECT_NE(std::find(cfg["rules"].begin(), cfg["rules"].end(), line), cfg["rules"].end()) << line;
    const QStringList parts = rule.split(u',');
    named.insert((parts[0] == u"GEOSITE" ? "geosite-" : "geoip-") + parts[1].toStdString() + ".txt");
  }
  ASSERT_EQ(named.size(), 9u);
  for (const std::string &n : named)
    EXPECT_EQ(kit::slurp(geoDir + "/" + n), kit::slurp(std::string(VESK_HELPER_GEO_DIR) + "/" + n)) << n;

  EXPECT_EQ(ask(sock, {{"cmd", "stop"}})["ok"], true);
}
