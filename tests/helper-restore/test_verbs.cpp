// The kernel controller client and the latency tests, against the stand-in kernel's control API.

#include "restore_kit.h"
#include "standin_kit.h"

#include "../helper/kit.h"
#include "base/log.h"
#include "base/run.h"
#include "cmd/vesk-helper/control_one.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace vesk;
using namespace vesk::helperverbs;
using fakesys::json;
using namespace std::chrono_literals;

namespace {

// Goes into the kernel's config and is the value the kernel accepts as bearer token. The fixture's
// own copy can be changed by a test to provoke a refusal.
const char *kSecret = "0fabf4db4fc9e28984e52b5d08b5f9df";

class KernelVerbs : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  fakesys::Root root{tmp.path("sys")};
  std::string cfgPath, logPath, sock;
  // -1 means no child. A test that kills the kernel itself must set this back, or TearDown would
  // signal a process number that is no longer ours.
  pid_t pid = -1;
  std::string secret = kSecret;
  std::unique_ptr<ControlVerbs> verbs;

  void SetUp() override {
    ::mkdir(tmp.path("sys").c_str(), 0755);
    ::mkdir(tmp.path("run").c_str(), 0755);
    root.save(fakesys::typicalMac());
    cfgPath = tmp.path("run/vesk-config.json");
    logPath = tmp.path("run/vesk-core.log");
    sock = tmp.path("run/control.sock");
    Timings t;
    // The callback reads the member whenever it is called, so a later change of secret needs no
    // new object.
    verbs = std::make_unique<ControlVerbs>(sock, t, [this] { return secret; });
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      // Waiting after the kill collects the child, so no dead process is left behind.
      kit::waitExit(pid);
    }
  }
  // Writes the config, starts the kernel and returns once it is ready. It may be called again in
  // the same test after the earlier kernel has been killed and collected.
  void start(const std::vector<std::string> &nodes, const json &script) {
    json outbounds = json::array();
    for (const auto &n : nodes)
      outbounds.push_back({{"type", "trojan"}, {"name", n}, {"server", "203.0.113.10"}, {"port", 443}});
    json cfg = {
        {"outbounds", outbounds},  {"groups", {{{"type", "selector"}, {"name", "proxy"}, {"outbounds", nodes}}}},
        {"mode", "rule"},          {"secret", kSecret},
        {"listen", "127.0.0.1:0"}, {"external_controller_unix", sock}};
    std::ofstream(cfgPath) << cfg.dump();
    json s = script;
    // Set after copying the test's script, so it holds whatever that script says.
    s["bind_inbounds"] = false;
    root.setCoreScript(s);
    ::unlink(logPath.c_str());
    pid = kit::spawnLogged(QUILLON_CORE_BIN, {"-c", cfgPath}, kit::envWith({"VESK_FAKESYS=" + root.dir()}), logPath);
    ASSERT_GT(pid, 0);
    // The log of an earlier kernel was removed above; its ready line would otherwise end this wait
    // before the new kernel is up.
    ASSERT_TRUE(kit::waitFor([&] { return kit::slurp(logPath).find("[phase] ready\n") != std::string::npos; }))
        << kit::slurp(logPath);
  }
  std::string one(const std::string &cmd, const std::string &arg = "", const std::string &key = "", int64_t seq = 0) {
    return verbs->ControlOne(cmd, arg, key, seq);
  }
  // Counts from the kernel's side, which shows probes really sent rather than results reported.
  std::vector<json> delayRequests() {
    std::vector<json> out;
    for (const auto &r : root.coreRequests()) {
      if (r.value("target", "").find("/delay?") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool waitIdle() {
    return kit::waitFor([&] { return !verbs->BackgroundTestRunning(); }, 30s);
  }
};

TEST_F(KernelVerbs, TrafficRatesFromTheFirstLineEvenWhenTheAnswerStreams) {
  start({"A"}, {{"traffic", {{"up", 1000}, {"down", 5000}}}, {"traffic_step", {{"up", 2048}, {"down", 1024}}}});
  auto client = std::make_shared<Client>();
  // The endpoint is built anew for a request, so the wrong secret set below takes effect on the
  // same client.
  client->Endpoint = [this] { return std::pair<std::string, std::string>{kControlBaseURL, secret}; };
  client->Short = verbs->controlClient;
  Verbs v;
  v.backend = client;
  v.Rate = std::make_shared<RateSampler>();
  v.Lat = verbs->lat;
  const auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  // The clock is a variable the test moves by hand, which makes the rates exact.
  v.Now = [&now] { return now; };
  // The first sample has nothing to be compared with, so it gives zero.
  EXPECT_EQ(v.Do("stats", "").first, "0,0");
  now = t0 + 1s;
  EXPECT_EQ(v.Do("stats", "").first, "2048,1024");
  secret = "wrong";
  now = t0 + 2s;
  EXPECT_EQ(v.Do("stats", "").first, "0,0");  // the sample stays as it was
  secret = kSecret;
  now = t0 + 3s;
  // The refused request neither moved the counters nor replaced the sample from t0 + 1s. One step
  // of 2048 and 1024 is thus spread over two seconds, giving 1024 and 512.
  EXPECT_EQ(v.Do("stats", "").first, "1024,512");
  now = t0 + 3s;
  EXPECT_EQ(v.Do("stats", "").first, "0,0");  // a clock that did not advance

  // A kernel restarted with smaller counters gives 0.
  RateSampler r;
  r.Sample(5000, 5000, t0);
  // The counters are judged separately: up fell from 5000 to 10 and gives 0, down grew by 1000 in
  // one second.
  EXPECT_EQ(r.Sample(10, 6000, t0 + 1s), (std::pair<int64_t, int64_t>{0, 1000}));

  ::kill(pid, SIGKILL);
  kit::waitExit(pid);
  pid = -1;
  start({"A"}, {{"traffic", {{"up", 7}, {"down", 9}}}, {"traffic_stream", true}});
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(kControlBaseURL) + "/traffic";
  req.headers = {std::string("Authorization: Bearer ") + kSecret};
  // A streamed answer does not end by itself, so without this the request would go on reading
  // until its limit.
  req.firstLineOnly = true;
  HttpResponse res = verbs->transport->Do(req, 30s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"down\":9,\"up\":7}\n");  // one line, not the stream up to the limit
  EXPECT_EQ(one("stats"), "0,0");
}

TEST_F(KernelVerbs, UrltestFollowsThePriorityAndNeverRunsMoreThanTenProbes) {
  // With 25 members the limit of ten can be observed, and N21, the priority, comes last in the
  // group's own order.
  std::vector<std::string> nodes = {"A", "B", "C"};
  for (int i = 0; i < 22; ++i) nodes.push_back("N" + std::to_string(i));
  start(nodes, {{"probe_sleep_ms", 150}, {"delays", {{"B", 12}, {"N3", "timeout"}}}});
  EXPECT_EQ(one("urltest", R"(["N21","Z"])"), "ok");
  // The comma form parses to the same two names, so it joins the running round. A second round
  // would show up as more than 25 requests.
  EXPECT_EQ(one("urltest", "N21, Z"), "ok");  // the same list while it runs: nothing new
  ASSERT_TRUE(waitIdle());
  const auto reqs = delayRequests();
  ASSERT_EQ(reqs.size(), nodes.size());
  // The first probe launched is the priority's member; Z and auto never go.
  // The priority's member goes in the first wave although it is the group's last.
  int64_t firstWaveEnd = INT64_MAX, prioStart = -1;
  for (const auto &r : reqs) {
    // The earliest end of all probes marks the close of the first wave. A probe that began before
    // it cannot have waited for a free slot.
    firstWaveEnd = std::min(firstWaveEnd, r.value("end_ms", int64_t{0}));
    if (r.value("target", "").rfind("/proxies/N21/delay?timeout=10000&url=http%3A%2F%2F", 0) == 0) {
      prioStart = r.value("start_ms", int64_t{0});
    }
  }
  EXPECT_GE(prioStart, 0);
  EXPECT_LT(prioStart, firstWaveEnd);
  for (const auto &r : reqs) {
    EXPECT_EQ(r.value("auth", ""), "ok");
    EXPECT_EQ(r.value("target", "").find("/proxies/Z/"), std::string::npos);
    EXPECT_EQ(r.value("target", "").find("/proxies/auto/"), std::string::npos);
  }
  int most = 0;
  // The highest overlap is reached at some probe's start, so looking at the start times is enough.
  // The end is exclusive: a probe that ends in the millisecond another begins does not count.
  for (const auto &a : reqs) {
    int overlapping = 0;
    const int64_t at = a.value("start_ms", int64_t{0});
    for (const auto &b : reqs)
      overlapping += b.value("start_ms", int64_t{0}) <= at && at < b.value("end_ms", int64_t{0});
    most = std::max(most, overlapping);
  }
  EXPECT_LE(most, 10);
  // At least two at once rules out probing one after another, which would also satisfy the upper
  // limit.
  EXPECT_GE(most, 2);
  const json results = json::parse(one("delays"));
  EXPECT_EQ(results.size(), nodes.size());
  EXPECT_EQ(results["B"], 12);
  EXPECT_EQ(results["N3"], -1);
  EXPECT_EQ(results["A"], 80);
}

TEST_F(KernelVerbs, CancellingARoundKeepsItsResultsAndDropsLateOnes) {
  std::vector<std::string> nodes;
  for (int i = 0; i < 30; ++i) nodes.push_back("N" + std::to_string(i));
  // At 300 ms a probe and ten at a time, 30 nodes take about three waves, so a cancel after the
  // first result leaves work undone.
  start(nodes, {{"probe_sleep_ms", 300}});
  EXPECT_EQ(one("urltest", ""), "ok");
  ASSERT_TRUE(kit::waitFor([&] { return one("delays") != "{}"; }, 20s));
  EXPECT_EQ(one("urltestCancel"), "ok");
  // The round counts as ended at once, although its probes are still with the kernel.
  EXPECT_FALSE(verbs->BackgroundTestRunning());
  const std::string atCancel = one("delays");
  std::this_thread::sleep_for(700ms);  // probes in flight finish meanwhile
  EXPECT_EQ(one("delays"), atCancel);
  EXPECT_LT(json::parse(atCancel).size(), nodes.size());
  EXPECT_LT(delayRequests().size(), nodes.size());
  // A different list starts a new generation with cleared results.
  EXPECT_EQ(one("urltest", "N29"), "ok");
  EXPECT_TRUE(verbs->BackgroundTestRunning());
  EXPECT_EQ(one("delays"), "{}");
  // Stops the new round before TearDown kills the kernel it is probing.
  verbs->CancelBackgroundTest();
}

TEST_F(KernelVerbs, SingleProbeOutcomes) {
  start({"A", "B", "C", "JP/2"}, {{"delays", {{"A", 42}, {"B", "timeout"}, {"C", "error"}, {"JP/2", 7}}}});
  struct Case {
    std::string node, want;
  };
  // The name is trimmed, and failures are told apart by reason. Nowhere is asked of the kernel,
  // while auto and the blank name are answered without a request.
  const std::vector<Case> cases = {
      {"A", R"({"delay":42})"},
      {" JP/2 ", R"({"delay":7})"},
      {"B", R"({"delay":-1,"reason":"TIMEOUT"})"},
      {"C", R"({"delay":-1,"reason":"FAILED"})"},
      {"Nowhere", R"({"delay":-1,"reason":"NOT_FOUND"})"},
      {"auto", R"({"delay":-1,"reason":"NOT_FOUND"})"},
      {"  ", R"({"delay":-1,"reason":"NOT_FOUND"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(one("urltestOne", c.node), c.want) << c.node;
  // Timeouts and errors are stored as -1, but NOT_FOUND leaves no entry.
  EXPECT_EQ(json::parse(one("delays")), json::parse(R"({"A":42,"B":-1,"C":-1,"JP/2":7})"));
  bool escaped = false;
  for (const auto &r : delayRequests()) {
    // The slash in JP/2 must be sent as %2F, or the kernel would see an extra path segment.
    escaped |= r.value("target", "").rfind("/proxies/JP%2F2/delay?", 0) == 0;
    EXPECT_EQ(r.value("target", "").find("/proxies/auto/"), std::string::npos);
  }
  EXPECT_TRUE(escaped);
  // The five are A, JP/2, B, C and Nowhere.
  EXPECT_EQ(delayRequests().size(), 5u);

  // Owner verbs and the current node.
  EXPECT_EQ(one("switchNode", "JP/2"), "ok");
  EXPECT_EQ(one("currentProxy"), R"({"fixed":"JP/2","now":"JP/2"})");
  EXPECT_EQ(one("unfixNode"), "ok");
  EXPECT_EQ(json::parse(one("currentProxy"))["fixed"], "");
  EXPECT_EQ(one("setMode", " GLOBAL "), "ok");
  testkit::LogCatcher logs;
  // The unknown mode is passed on and the kernel refuses it with 400; the log keeps the argument
  // as it was given.
  EXPECT_EQ(one("setMode", "sideways"), "fail");
  EXPECT_TRUE(logs.HasPrefix("切模式失败(\"sideways\"):控制 API PATCH /configs 回 400:"));
  EXPECT_EQ(one("switchNode", "Nowhere"), "fail");
  EXPECT_EQ(one("exitIP"), "");

  // Without a kernel: fallbacks, and nothing stored.
  ::kill(pid, SIGKILL);
  kit::waitExit(pid);
  pid = -1;
  ::unlink(sock.c_str());
  EXPECT_EQ(one("urltestOne", "A"), R"({"delay":-1,"reason":"NOT_RUNNING"})");
  EXPECT_EQ(one("currentProxy"), "{}");
  EXPECT_EQ(one("stats"), "0,0");
  EXPECT_EQ(one("unfixNode"), "fail");
  // The probe that found no kernel did not overwrite the delay measured earlier.
  EXPECT_EQ(json::parse(one("delays"))["A"], 42);
}

TEST_F(KernelVerbs, UnfixFallsBackToDeleteAndAutoResolvesToItsChoice) {
  // With refuse_auto the usual way to unfix is turned down, and the helper has to send a DELETE
  // instead.
  start({"A", "B"}, {{"refuse_auto", true}, {"delays", {{"A", 90}, {"B", 30}}}});
  EXPECT_EQ(one("switchNode", "A"), "ok");
  EXPECT_EQ(one("unfixNode"), "ok");
  bool deleted = false;
  for (const auto &r : root.coreRequests()) deleted |= r.value("method", "") == "DELETE";
  EXPECT_TRUE(deleted);
  // Nothing is fixed any more, and now names A, the member in use, although B has the lower
  // scripted delay.
  EXPECT_EQ(one("currentProxy"), R"({"fixed":"","now":"A"})");
}

TEST_F(KernelVerbs, ASingleProbeCancelledInFlightAnswersCancelledAndStoresNothing) {
  start({"A", "B"}, {{"probe_sleep_ms", 1500}});
  std::string keyed, unkeyed;
  std::thread t1([&] { keyed = one("urltestOne", "A", "k1", 5); });
  std::thread t2([&] { unkeyed = one("urltestOne", "B"); });
  // The probes take 1500 ms, so after 400 ms they are under way and far from done when the cancels
  // arrive.
  std::this_thread::sleep_for(400ms);  // both probes are with the kernel now
  // A cancel covers numbers below its own: 5 spares probe 5, and 6 then stops it. The call without
  // a key is for probes started without one.
  EXPECT_EQ(one("urltestOneCancel", "", "k1", 5), "ok");  // its own number: not cancelled
  EXPECT_EQ(one("urltestOneCancel", "", "k1", 6), "ok");
  EXPECT_EQ(one("urltestOneCancel"), "ok");
  // The threads write the two strings, so they may be read only after the joins.
  t1.join();
  t2.join();
  EXPECT_EQ(keyed, R"({"delay":-1,"reason":"CANCELLED"})");
  EXPECT_EQ(unkeyed, R"({"delay":-1,"reason":"CANCELLED"})");
  EXPECT_EQ(one("delays"), "{}");
  // Cancelled already: answered at once, no request.
  const size_t before = delayRequests().size();
  // The mark for k1 stands at 6. Number 4 lies below it and never reaches the kernel; number 6
  // does not and is probed as usual.
  EXPECT_EQ(one("urltestOne", "A", "k1", 4), R"({"delay":-1,"reason":"CANCELLED"})");
  EXPECT_EQ(delayRequests().size(), before);
  EXPECT_EQ(one("urltestOne", "A", "k1", 6), R"({"delay":80})");
}

TEST(CancelBook, MarksRiseAndTheSeventeenthKeyEvictsTheFirst) {
  OneCancelBook b;
  b.Cancel("k", 6);
  EXPECT_TRUE(b.Cancelled("k", 5));
  EXPECT_FALSE(b.Cancelled("k", 6));
  b.Cancel("k", 3);
  EXPECT_TRUE(b.Cancelled("k", 5));  // marks never go down
  // The callback would return true, so the false comes from the book: a cancelled number is not
  // committed.
  EXPECT_FALSE(b.Commit("k", 5, [] { return true; }));
  EXPECT_TRUE(b.Commit("k", 7, [] { return true; }));
  // Together with k these are 17 keys. The oldest falls out, and its number 5 no longer counts as
  // cancelled, while other0 is still remembered.
  for (int i = 0; i < 16; ++i) b.Cancel("other" + std::to_string(i), 10);
  EXPECT_FALSE(b.Cancelled("k", 5));
  EXPECT_TRUE(b.Cancelled("other0", 5));
}

TEST(Tracker, PriorityGenerationsAndStaleResults) {
  using helperdelay::ParsePriorityNames;
  using helperdelay::PrioritizeMembers;
  using V = std::vector<std::string>;
  EXPECT_EQ(ParsePriorityNames(R"( ["B","Z"] )"), (V{"B", "Z"}));
  EXPECT_EQ(ParsePriorityNames(" B , ,Z,"), (V{"B", "Z"}));
  // A JSON list holding something other than text is not taken as JSON. It is split at the comma,
  // which leaves the brackets and quotes in the names.
  EXPECT_EQ(ParsePriorityNames(R"([1,"B"])"), (V{"[1", "\"B\"]"}));
  EXPECT_TRUE(ParsePriorityNames("  ").empty());
  // B moves to the front, Z is no member and is dropped, and empty or repeated names go; the
  // others keep their order.
  EXPECT_EQ(PrioritizeMembers({"A", "B", "", "C", "A"}, {"B", "Z", "B"}), (V{"B", "A", "C"}));

  helperdelay::Tracker t;
  auto [g1, s1] = t.Begin({"B"});
  EXPECT_TRUE(s1);
  EXPECT_TRUE(t.Store("A", 10, g1));
  // The same list during a running round gives back its generation and tells the caller not to
  // start another; results stay.
  auto [g2, s2] = t.Begin({"B"});
  EXPECT_FALSE(s2);
  EXPECT_EQ(g2, g1);
  EXPECT_EQ(t.Load(), R"({"A":10})");
  auto [g3, s3] = t.Begin({"C"});
  EXPECT_TRUE(s3);
  EXPECT_EQ(t.Load(), "{}");
  // A result carries the generation it was measured in, and a stale one is refused. End likewise
  // ignores an old generation, so a late round cannot end the one that replaced it.
  EXPECT_FALSE(t.Store("A", 10, g1));
  EXPECT_FALSE(t.Store("", 10, g3));
  t.End(g1);
  EXPECT_TRUE(t.Running());
  t.End(g3);
  EXPECT_FALSE(t.Running());

  // Run: launches in order, stops launching once stale, at most ten at a time.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0, started = 0;
  bool release = false;
  auto [g4, s4] = t.Begin({});
  // Run keeps its thread busy while the probes are held, so it needs one of its own for the test
  // to cancel meanwhile.
  std::thread runner([&] {
    V names;
    for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
    t.Run(names, g4, [&](const std::string &) -> int64_t {
      std::unique_lock lock(mu);
      ++started;
      most = std::max(most, ++inFlight);
      cv.notify_all();
      // Probes block here until released, so launches pile up to the limit and most shows it
      // exactly.
      cv.wait(lock, [&] { return release; });
      --inFlight;
      return 5;
    });
  });
  {
    std::unique_lock lock(mu);
    // Waits until all ten slots are taken; with a limit below ten this would never return.
    cv.wait(lock, [&] { return started == 10; });
  }
  // The cancel must come before the release, otherwise freed slots would launch more of the
  // remaining 30 names.
  t.Cancel();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_EQ(most, 10);
  // One launch more than ten is tolerated around the moment of the cancel.
  EXPECT_LE(started, 11);
  // The released probes return 5, but their generation is stale and nothing is stored.
  EXPECT_EQ(t.Load(), "{}");
}

}  // namespace

// Pooled control connections (and the client library's own socket pairs) stay
// open while the helper runs the kernel and the tools: no child may get one.
TEST_F(KernelVerbs, ChildrenInheritNoControlConnection) {
  start({"A"}, {{"traffic", {{"up", 1}, {"down", 2}}}});
  // The calls leave a connection in the pool, and the idle count confirms it. Without an open
  // connection the check on the child would prove nothing.
  EXPECT_EQ(one("currentProxy"), one("currentProxy"));
  ASSERT_GE(verbs->transport->IdleCount(), 1u);
  // The shell lists its own open descriptors, where an inherited connection would appear as a link
  // starting with "socket:".
  RunResult r = RunProgram("/bin/sh", {"-c", "ls -l /proc/$$/fd"}, 10s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
}
