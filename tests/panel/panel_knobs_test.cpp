// Bases, prefixes, knobs, faults, pages, files with ranges, the journal and
// the control endpoint.
#include "panel_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quillon::panel::test {
namespace {

using KnobTest = PanelTest;

// Changes how the panel answers, by knobs, faults, files or the control endpoint, and checks what
// a client then sees. Knobs belong to a base and stay until changed, while faults are matched to
// requests and can be used up, so many tests send one more request to prove that normal service is
// back. The journal shows what the panel received even when the client got no answer. Where an
// HTTP library would hide the detail, raw sockets read the bytes themselves, and the last test
// runs a separate demo panel.
TEST_F(KnobTest, BasesAndPrefix) {
  EXPECT_EQ(a.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(b.rfind("https://localhost:", 0), 0u);
  EXPECT_EQ(Client(b).get(api("site")).status, 200) << "TLS with the run-time CA";
  EXPECT_EQ(panel.apiUrl("a", "site"), a + "/api/web/site");

  // Given without a leading slash and with a trailing one, the prefix is stored as "/custom/v2".
  panel.setPrefix("custom/v2/");
  EXPECT_EQ(panel.state().prefix, "/custom/v2");
  EXPECT_EQ(Client(a).get("/custom/v2/site").status, 200);
  EXPECT_EQ(Client(a).get("/api/web/site").status, 404);
  // The request to the old path is still journaled, but with an empty route because it matches
  // none.
  EXPECT_EQ(panel.journal().back().route, "");
}

TEST_F(KnobTest, DateHeaderAndItsSkew) {
  // Reads the header as UTC with timegm, so the machine's time zone plays no part. If the header
  // is missing the tm stays zeroed, which lies over a century back and fails the comparison.
  const auto dateOf = [](const Answer &r) {
    std::tm tm{};
    strptime(r.header("Date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return static_cast<long long>(timegm(&tm));
  };
  EXPECT_NEAR(dateOf(Client(a).get(api("site"))), std::time(nullptr), 3);
  panel.updateKnobs("a", [](Knobs &k) { k.dateSkewSeconds = -7200; });
  EXPECT_NEAR(dateOf(Client(a).get(api("site"))), std::time(nullptr) - 7200, 3);
  EXPECT_NEAR(dateOf(Client(b).get(api("site"))), std::time(nullptr), 3) << "knobs are per base";
}

TEST_F(KnobTest, DownRefusesAndComesBackOnTheSamePort) {
  panel.updateKnobs("a", [](Knobs &k) { k.down = true; });
  const Answer refused = Client(a).get(api("site"));
  EXPECT_FALSE(refused.answered);
  // A base that is down refuses the connection itself. Held and dropped requests, in the next
  // test, get as far as a Read error.
  EXPECT_EQ(refused.error, httplib::Error::Connection);
  EXPECT_EQ(Client(b).get(api("site")).status, 200);
  panel.updateKnobs("a", [](Knobs &k) { k.down = false; });
  EXPECT_EQ(Client(a).get(api("site")).status, 200);
}

TEST_F(KnobTest, HangHoldsUntilLiftedAndDropClosesUnanswered) {
  panel.updateKnobs("a", [](Knobs &k) { k.hang = true; });
  // The short read timeout is what ends this request, as the panel does not answer while hang is
  // on.
  const Answer held = Client(a, std::chrono::milliseconds(300)).get(api("site"));
  EXPECT_FALSE(held.answered);
  EXPECT_EQ(held.error, httplib::Error::Read);
  EXPECT_EQ(panel.journal().back().outcome, "held");

  Answer late;
  // The loop below waits for the second journal entry, the first being the timed-out request
  // above, so that hang is lifted only once this request has reached the panel. late is written by
  // the thread and may be read only after join.
  std::thread waiter([&] { late = Client(a, std::chrono::seconds(10)).get(api("site")); });
  while (panel.journal().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  panel.updateKnobs("a", [](Knobs &k) { k.hang = false; });
  waiter.join();
  EXPECT_FALSE(late.answered) << "a held request is closed without an answer when released";
  EXPECT_EQ(Client(a).get(api("site")).status, 200);

  panel.updateKnobs("a", [](Knobs &k) { k.drop = true; });
  const Answer dropped = Client(a).get(api("site"));
  EXPECT_FALSE(dropped.answered);
  EXPECT_EQ(dropped.error, httplib::Error::Read);
  EXPECT_EQ(panel.journal().back().outcome, "dropped");
  EXPECT_EQ(panel.journal().back().status, 0);
  EXPECT_EQ(Client(b).get(api("site")).status, 200) << "the other base answers";
  panel.updateKnobs("b", [](Knobs &k) { k.drop = true; });
  EXPECT_FALSE(Client(b).get(api("site")).answered) << "a TLS connection too";
}

TEST_F(KnobTest, DelayHoldsTheAnswerBack) {
  panel.updateKnobs("a", [](Knobs &k) { k.delayMs = 1500; });
  // 200 ms is less than the 1500 ms delay and 10 s is well over it, so the same knob gives first a
  // timeout and then a normal answer.
  EXPECT_FALSE(Client(a, std::chrono::milliseconds(200)).get(api("site")).answered);
  EXPECT_EQ(Client(a, std::chrono::seconds(10)).get(api("site")).status, 200);
}

TEST_F(KnobTest, PageAnswerModes) {
  struct Case {
    std::function<void(Knobs &)> set;
    std::string path;
    int status;
    std::string contains;
  };
  // The pairs of paths show the reach of each knob: challenge and json5xx leave the root page
  // alone, while block covers both the API and the root.
  const std::vector<Case> cases = {
      {[](Knobs &) {}, "/", 200, "<title>Quillon Panel</title>"},
      {[](Knobs &k) { k.challenge = true; }, "/api/web/site", 403, "Just a moment"},
      {[](Knobs &k) { k.challenge = true; }, "/", 200, "<title>Quillon Panel</title>"},
      {[](Knobs &k) { k.block = true; }, "/api/web/site", 403, "you have been blocked"},
      {[](Knobs &k) { k.block = true; }, "/", 403, "Error 1020"},
      {[](Knobs &k) { k.page = "block"; }, "/", 403, "you have been blocked"},
      {[](Knobs &k) { k.page = "stall"; }, "/", 200, "src=\"/__stall\""},
      {[](Knobs &k) { k.json5xx = 502; }, "/api/web/site", 502, "\"message\""},
      {[](Knobs &k) { k.json5xx = 502; }, "/", 200, "Quillon Panel"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Starts each case from default knobs, and setKnobs replaces the whole set, so nothing carries
    // over from the case before.
    Knobs k;
    cases[i].set(k);
    panel.setKnobs("a", k);
    const Answer r = Client(a).get(cases[i].path);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_NE(r.body.find(cases[i].contains), std::string::npos) << r.body;
  }
  // This is the address that the stall page's src points at, and it never finishes within the
  // timeout.
  panel.setKnobs("a", {.page = "stall"});
  EXPECT_FALSE(Client(a, std::chrono::milliseconds(300)).get("/__stall").answered);
}

TEST_F(KnobTest, CookieGateOpensWithTheRootPagesCookie) {
  panel.setKnobs("a", {.cookieGate = true});
  const Answer gated = Client(a).get(api("site"));
  EXPECT_EQ(gated.status, 403);
  // The gate answers an API route with markup, not JSON, which a client must be ready for.
  EXPECT_EQ(gated.body.front(), '<');
  const Answer root = Client(a).get("/");
  const std::string cookie = root.header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("ql_gate=", 0), 0u);
  // Keeps only name=value and drops the attributes after the first semicolon, as a browser does
  // when it sends a cookie back.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  // The gate must find its cookie even when another one stands before it.
  EXPECT_EQ(Client(a).get(api("site"), {{"Cookie", "other=1; " + pair}}).status, 200);
  EXPECT_EQ(Client(a).get(api("site"), {{"Cookie", "ql_gate=guess"}}).status, 403);
  panel.setKnobs("b", {.cookieGate = true});
  EXPECT_EQ(Client(b).get(api("site"), {{"Cookie", pair}}).status, 403) << "each base has its own cookie";
}

TEST_F(KnobTest, FaultsMatchBaseRouteAndCount) {
  // A JSON object as the body is sent as application/json, while the plain string in the next
  // fault goes out as text/html. That second fault names no base, so it can hit b.
  panel.addFault({.base = "a", .route = "site", .times = 2, .status = 503, .body = json{{"message", "busy"}}});
  panel.addFault({.route = "/s/", .times = 1, .status = 200, .body = "<html>intercepted</html>"});
  // A request to b must not use up one of the two counts, or the second 503 below would be
  // missing.
  EXPECT_EQ(Client(b).get(api("site")).status, 200) << "another base";
  const Answer first = Client(a).get(api("site"));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(Client(a).get(api("site")).status, 503);
  EXPECT_EQ(Client(a).get(api("site")).status, 200) << "two times only";
  const Answer page = Client(b).get("/s/" + user().subToken);
  EXPECT_EQ(page.body, "<html>intercepted</html>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(Client(b).get("/s/" + user().subToken).body, page.body);

  // Given no count, this fault stays until clearFaults. It covers API routes only, so the root
  // page still answers.
  panel.addFault({.route = "api", .drop = true});
  EXPECT_FALSE(Client(a).get(api("site")).answered);
  EXPECT_EQ(Client(a).get("/").status, 200);
  panel.clearFaults();
  EXPECT_EQ(Client(a).get(api("site")).status, 200);

  panel.addFault({.route = "me", .times = 1, .hang = true});
  EXPECT_FALSE(Client(a, std::chrono::milliseconds(200)).get(api("me"), auth()).answered);
  EXPECT_EQ(Client(a).get(api("me"), auth()).status, 200);
}

// What goes on the wire, read byte by byte from a plain socket until the
// server closes it: the status line and headers, then the body as it came.
struct Wire {
  std::string head;
  std::string body;
  // A plain substring search that respects case, so headers must be given just as the panel writes
  // them.
  bool has(const std::string &header) const { return head.find(header) != std::string::npos; }
};

// A socket to 127.0.0.1:port that gives up reading after 10 s; `connected`
// is what connect answered.
int dialLoopback(int port, int &connected) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  return fd;
}

Wire rawGet(int port, const std::string &target, const std::string &extra = {}) {
  int connected = -1;
  const int fd = dialLoopback(port, connected);
  EXPECT_EQ(connected, 0);
  // The second line break ends the headers, so each line in extra must bring its own \r\n.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[4096];
  // recv gives 0 when the server closes and -1 on an error or after the 10 s timeout; both end the
  // loop and keep what has come so far.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t split = all.find("\r\n\r\n");
  // Without a blank line everything counts as head and the body is empty.
  if (split == std::string::npos) return {all, {}};
  return {all.substr(0, split), all.substr(split + 4)};
}

// A chunked body's data and whether its last (empty) chunk came.
std::pair<std::string, bool> unchunk(const std::string &wire) {
  std::string data;
  size_t pos = 0;
  while (pos < wire.size()) {
    const size_t eol = wire.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(wire.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) return {data, true};
    data += wire.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return {data, false};
}

// A server that dies mid-answer: the status and headers went out, then the
// connection closes short of the announced length, or before the last chunk.
TEST_F(KnobTest, CutAnswersStopShortOnTheWire) {
  // The front entry is base "a", the first one the fixture adds, and the plain one, so a raw
  // socket can talk to it.
  const int port = panel.bases().front().port;
  const std::string sub = "/s/" + user().subToken;
  const std::string whole = Client(a).get(sub).body;
  // The body must be clearly longer than the cut at 20, or the cut would not show.
  ASSERT_GT(whole.size(), 40u);

  panel.addFault({.route = "sub", .times = 1, .cutAt = 20});
  const Wire sized = rawGet(port, sub);
  EXPECT_TRUE(sized.has("HTTP/1.1 200")) << sized.head;
  // The full length is announced although only 20 bytes follow; that mismatch is how a client can
  // notice the cut.
  EXPECT_TRUE(sized.has("Content-Length: " + std::to_string(whole.size()))) << sized.head;
  EXPECT_EQ(sized.body, whole.substr(0, 20));

  panel.addFault({.route = "sub", .times = 1, .cutAt = 20, .chunked = true});
  const Wire chunked = rawGet(port, sub);
  EXPECT_TRUE(chunked.has("Transfer-Encoding: chunked")) << chunked.head;
  EXPECT_FALSE(chunked.has("Content-Length")) << chunked.head;
  const auto [cutData, ended] = unchunk(chunked.body);
  EXPECT_EQ(cutData, whole.substr(0, 20));
  EXPECT_FALSE(ended) << "no last chunk";

  // Without a cut the chunked answer is whole and ends properly; API routes cut too.
  panel.addFault({.route = "sub", .times = 1, .chunked = true});
  const auto [data, complete] = unchunk(rawGet(port, sub).body);
  EXPECT_EQ(data, whole);
  EXPECT_TRUE(complete);
  panel.addFault({.route = "me", .times = 1, .cutAt = 5});
  const Wire me = rawGet(port, api("me"), "Authorization: " + token + "\r\n");
  EXPECT_TRUE(me.has("HTTP/1.1 200")) << me.head;
  // The first 5 bytes of the JSON answer, counting the brace and the quotation mark.
  EXPECT_EQ(me.body, std::string("{\"dat"));
  EXPECT_FALSE(Client(a).get(sub).body.empty()) << "the faults were used up";
}

// A body far longer than any answer, or one that never ends, is made as it
// goes out: the route's own body repeated to the length asked for, announced
// by Content-Length (or in chunks), and the endless one still flowing after
// megabytes have been read.
TEST_F(KnobTest, LongAndEndlessBodiesFlowWithoutEnd) {
  const int port = panel.bases().front().port;
  const std::string sub = "/s/" + user().subToken;
  const std::string whole = Client(a).get(sub).body;
  ASSERT_FALSE(whole.empty());

  panel.addFault({.route = "sub", .times = 1, .streamBytes = 200000});
  const Wire sized = rawGet(port, sub);
  EXPECT_TRUE(sized.has("Content-Length: 200000")) << sized.head;
  // An ASSERT, because the substr calls below would throw on a body that is too short.
  ASSERT_EQ(sized.body.size(), 200000u);
  // Two copies in a row, at 0 and at whole.size(), show that the body is repeated and not padded.
  EXPECT_EQ(sized.body.substr(0, whole.size()), whole);
  EXPECT_EQ(sized.body.substr(whole.size(), whole.size()), whole);

  // Endless: read 8 MB of it, then hang up.
  panel.addFault({.route = "me", .times = 1, .status = 200, .body = "{\"data\":1}", .streamBytes = -1});
  // rawGet reads until the server closes, which an endless body never leads to, so this part dials
  // and reads by itself.
  int connected = -1;
  const int fd = dialLoopback(port, connected);
  ASSERT_EQ(connected, 0);
  // No Authorization is sent, yet the fault's own status and body are what comes back.
  const std::string request = "GET " + api("me") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[65536];
  // The size is tested before recv, so the loop does not wait for more once it has enough. The
  // last read may overshoot the 8,000,000 bytes, hence the GE below.
  for (ssize_t n; got.size() < 8'000'000 && (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  close(fd);
  ASSERT_GE(got.size(), 8'000'000u) << "the body ended";
  const std::string head = got.substr(0, got.find("\r\n\r\n"));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Finds two copies side by side, which requires them to lie in the same chunk.
  EXPECT_NE(got.find("{\"data\":1}{\"data\":1}"), std::string::npos);
  // Hanging up in the middle of the stream must not block the panel or leave the fault in place.
  EXPECT_EQ(Client(a).get(api("me"), auth()).status, 200) << "the panel goes on";
}

// A payment answered past the client's patience still goes through, as on a
// real panel that acts first and answers slowly.
TEST_F(KnobTest, ADelayedAnswerStillActs) {
  // Exactly the month price of 1000, so the one payment can go through.
  setBalance(1000);
  Client c(a);
  const std::string tradeNo = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data();
  panel.addFault({.route = "orders/pay", .times = 1, .delayMs = 1500});
  // The client gives up after 300 ms, long before the 1500 ms delay ends, and the order must be
  // paid by then.
  const Answer impatient = Client(a, std::chrono::milliseconds(300))
                               .post(api("orders/pay"), {{"trade_no", tradeNo}, {"method", "2"}}, auth());
  EXPECT_FALSE(impatient.answered);
  EXPECT_EQ(panel.state().order(tradeNo)->status, 3) << "paid before the answer left";
  // Paying again is the way a client learns that its unanswered payment went through.
  EXPECT_EQ(c.post(api("orders/pay"), {{"trade_no", tradeNo}, {"method", "2"}}, auth()).js()["message"], "订单已支付");
}

// A page put in front of one route on one base: with `forward` the panel
// behind it has acted (the order is paid) though the client sees only the
// page; without it nothing happened. The other base answers as ever.
TEST_F(KnobTest, APageInFrontOfOneRouteOnOneBase) {
  // The month price is 1000, so a payment that went through leaves 2000 and one that did not
  // leaves 3000.
  setBalance(3000);
  const std::string page = "<!DOCTYPE html><html><body>Gateway notice</body></html>";
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwarded" : "not forwarded");
    Client c(a);
    const std::string t = c.post(api("orders"), {{"plan_id", "1"}, {"period", "month_price"}}, auth()).data();
    panel.addFault({.base = "a", .route = "orders/pay", .times = 1, .status = 200, .forward = forward, .body = page});
    const Answer got = c.post(api("orders/pay"), {{"trade_no", t}, {"method", "2"}}, auth());
    // The client gets the same status and page in both passes; only the order and the balance tell
    // them apart.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, page);
    EXPECT_EQ(got.header("content-type").rfind("text/html", 0), 0u);
    EXPECT_EQ(panel.state().order(t)->status, forward ? 3 : 0);
    EXPECT_EQ(user().balance, forward ? 2000 : 3000);
    if (!forward) {
      // The order is still open, and the fault names base "a" only, so b can take the payment.
      EXPECT_EQ(Client(b).post(api("orders/pay"), {{"trade_no", t}, {"method", "2"}}, auth()).data(), true);
      EXPECT_EQ(user().balance, 2000);
    }
    // Restores the starting balance, as both passes end at 2000 and the next one expects 3000.
    setBalance(3000);
  }
}

TEST_F(KnobTest, JournalKeepsWhatWasSent) {
  // Starts from an empty journal so that all[0] is surely the request below.
  panel.clearJournal();
  Client(a).post(api("auth/signin") + "?x=1%202&y", {{"email", "a b@c"}, {"password", "p&=+"}},
                 {{"Referer", a + "/"}, {"X-Test", "v"}});
  const auto all = panel.journal();
  ASSERT_EQ(all.size(), 1u);
  const JournalEntry &e = all[0];
  EXPECT_EQ(e.base, "a");
  EXPECT_EQ(e.route, "auth/signin");
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/api/web/auth/signin");
  // The query is kept as sent, while param() decodes it. A name without a value, like y, still
  // counts as present.
  EXPECT_EQ(e.query, "x=1%202&y");
  EXPECT_EQ(e.param("x"), "1 2");
  EXPECT_TRUE(e.hasParam("y"));
  EXPECT_EQ(e.header("referer"), a + "/");
  EXPECT_EQ(e.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(e.hasHeader("remote_addr")) << "only what the client sent";
  // Encoded by the test's own formEncode: a space becomes %20 and a real plus %2B, so form() must
  // give back the exact fields.
  EXPECT_EQ(e.body, "email=a%20b%40c&password=p%26%3D%2B");
  EXPECT_EQ(e.form(), (Headers{{"email", "a b@c"}, {"password", "p&=+"}}));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.outcome, "answered");
  EXPECT_GT(e.atMs, 0);
  EXPECT_EQ(panel.journal("auth/signin").size(), 1u);
  EXPECT_TRUE(panel.journal("site").empty());
}

TEST_F(KnobTest, UpdateImagesAnswerRangesWithTheirEtag) {
  std::string image(300000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before repeating. A range starting
  // at 1000, which is 232 past a multiple of 256, therefore differs at once from one wrongly
  // starting at 0.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  const std::string etag = panel.addUpdateImage("/d/quillon/v/2.0.0/macos", image);
  // The tag holds the first 32 hash digits and the length in hexadecimal: 0x493e0 is 300000.
  EXPECT_EQ(etag, "\"" + sha256Hex(image).substr(0, 32) + "-493e0\"");
  const Client c(b);
  const std::string path = "/d/quillon/v/2.0.0/macos";
  const Answer full = c.get(path, {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.header("ETag"), etag);
  EXPECT_EQ(full.body, image);

  const Answer part = c.get(path, {{"Range", "bytes=1000-"}, {"If-Range", etag}});
  EXPECT_EQ(part.status, 206);
  // The last position is inclusive, so bytes 1000 to 299999 make 299000 bytes.
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000-299999/300000");
  EXPECT_EQ(part.body, image.substr(1000));
  // If-Range names another version, so the range is ignored and the file starts again from its
  // first byte.
  const Answer changed = c.get(path, {{"Range", "bytes=1000-"}, {"If-Range", "\"other\""}});
  EXPECT_EQ(changed.status, 200) << "a changed file comes whole";
  EXPECT_EQ(changed.body.size(), image.size());
  // Positions count from 0, so 300000 is one past the last byte and nothing can be served.
  const Answer past = c.get(path, {{"Range", "bytes=300000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("ETag"), etag);

  // A connection cut short of the announced length, a stall, a corrupt byte, a redirect.
  panel.edit([&](State &s) { s.files[path].cutAt = 5000; });
  const Answer cut = c.get(path);
  EXPECT_FALSE(cut.answered) << "the body ends short of Content-Length";
  // The cut is lifted as the corruption is set, so the body arrives complete and only its hash
  // shows the damage.
  panel.edit([&](State &s) {
    s.files[path].cutAt = nullptr;
    s.files[path].corruptAt = 10;
  });
  const Answer bad = c.get(path);
  EXPECT_EQ(bad.header("ETag"), etag);
  // Skips the opening quotation mark of the tag to reach the 32 hash digits.
  EXPECT_NE(sha256Hex(bad.body).substr(0, 32), etag.substr(1, 32));
  // With stallAtCut the connection stays open after 100 bytes, so the client fails by its own
  // timeout and not by a closed connection.
  panel.edit([&](State &s) {
    s.files[path].corruptAt = nullptr;
    s.files[path].cutAt = 100;
    s.files[path].stallAtCut = true;
  });
  EXPECT_FALSE(Client(b, std::chrono::milliseconds(300)).get(path).answered);
  // Lets go of the stalled request, which the panel would otherwise keep holding.
  panel.releaseHeld();
  StaticFile hop;
  hop.status = 302;
  hop.location = "/api/download/quillon.dmg";
  panel.addFile("/d/quillon/v/2.0.1/macos", hop);
  // The client does not follow redirects, so the 302 and its Location can be checked directly.
  const Answer redirect = c.get("/d/quillon/v/2.0.1/macos");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/api/download/quillon.dmg");
}

TEST_F(KnobTest, FilesCanBeLimitedToBases) {
  StaticFile mirror;
  mirror.body = R"({"appName":"Quillon"})";
  mirror.contentType = "application/json";
  mirror.bases = {"b"};
  panel.addFile("/brand.json", mirror);
  EXPECT_EQ(Client(b).get("/brand.json").body, mirror.body);
  EXPECT_EQ(Client(a).get("/brand.json").status, 404);
}

TEST_F(KnobTest, ControlEndpoint) {
  const std::string url = panel.startControl();
  const Client c(url);
  const Headers key = {{"X-Panel-Key", panel.controlKey()}};
  // A null body is sent as an empty string, not as the JSON text "null". The key goes with every
  // request made through here; the two calls to c.get below show what happens without it.
  const auto call = [&](const std::string &method, const std::string &path, const json &body = nullptr) {
    return c.send(method, path, body.is_null() ? std::string() : body.dump(), "application/json", key);
  };
  EXPECT_EQ(c.get("/state").status, 401);
  EXPECT_EQ(c.get("/state", {{"X-Panel-Key", "guess"}}).status, 401);

  EXPECT_EQ(call("GET", "/bases").js()[0]["url"], a);
  EXPECT_EQ(call("PATCH", "/knobs/a", {{"json5xx", 503}}).js()["a"]["json5xx"], 503);
  EXPECT_EQ(Client(a).get(api("site")).status, 503);
  // Without a base in the path the patch reaches all bases. It also clears json5xx, which would
  // otherwise keep answering 503 on a.
  call("PATCH", "/knobs", {{"json5xx", 0}, {"down", true}});
  EXPECT_FALSE(Client(b).get(api("site")).answered) << "every base";
  call("PATCH", "/knobs", {{"down", false}});
  EXPECT_EQ(Client(b).get(api("site")).status, 200);

  // The body must be a list of faults; the outer braces make an array holding this one object.
  call("POST", "/faults", json::array({{{"route", "me"}, {"times", 1}, {"variant", ""}, {"status", 418}}}));
  EXPECT_EQ(Client(a).get(api("me"), auth()).status, 418);
  EXPECT_EQ(call("DELETE", "/faults").js(), json::array());

  // Only the named members change, nested ones included: emailCode keeps its value though its
  // parent "site" is in the patch. The prefix is normalized as setPrefix does it, so /v9/site
  // works.
  const json state = call("PATCH", "/state", {{"site", {{"signupOpen", false}}}, {"prefix", "v9/"}}).js();
  EXPECT_EQ(state["site"]["signupOpen"], false);
  EXPECT_EQ(state["site"]["emailCode"], true) << "a merge patch";
  EXPECT_EQ(Client(a).get("/v9/site").data()["signup"]["open"], false);
  panel.setPrefix("api/web");
  EXPECT_EQ(call("PATCH", "/state", {{"plans", "not a list"}}).status, 400);
  // The one plan is the fixture's own, still there after the refused patch.
  EXPECT_EQ(panel.state().plans.size(), 1u) << "a bad patch changes nothing";

  ASSERT_EQ(call("POST", "/accounts", {{"email", "c@quillon.test"}, {"password", "pw123456"}, {"balance", 77}}).status,
            200);
  const std::string t = call("POST", "/accounts/c@quillon.test/token").js()["token"];
  EXPECT_EQ(Client(a).get(api("me"), {{"Authorization", t}}).data()["balance"], 77);
  call("POST", "/accounts/c@quillon.test/revoke");
  EXPECT_EQ(Client(a).get(api("me"), {{"Authorization", t}}).status, 401);
  // The first rotation gives 2, so an account's key starts at version 1.
  EXPECT_EQ(call("POST", "/accounts/c@quillon.test/rotate-key").js()["version"], 2);
  EXPECT_EQ(call("PATCH", "/accounts/c@quillon.test", {{"links", {"trojan://x@127.0.0.1:9#X"}}}).js()["links"].size(),
            1u);
  // Revokes this single token by value, where the call above ended an account's tokens by its
  // e-mail address.
  call("POST", "/tokens/revoke", {{"token", token}});
  EXPECT_EQ(Client(a).get(api("me"), auth()).status, 401);

  // Without this the code request below, which sends no proof, would be refused with 428.
  panel.edit([](State &s) { s.pow.required = false; });
  Client(a).post(api("auth/email-code"), {{"email", "d@quillon.test"}, {"isforget", "0"}, {"purpose", "register"}});
  EXPECT_EQ(call("GET", "/email-codes").js()["d@quillon.test"]["code"], panel.emailCode("d@quillon.test"));

  const json file =
      call("PUT", "/files/d/x/v/1.0/macos", {{"randomBytes", 4096}, {"etag", "auto"}, {"ranges", true}}).js();
  EXPECT_EQ(file["size"], 4096);
  // The content is random, so its tag cannot be known beforehand; the one reported by the control
  // endpoint is compared with the one served.
  EXPECT_EQ(Client(a).get("/d/x/v/1.0/macos").header("ETag"), file["etag"].get<std::string>());

  const json journal = call("GET", "/journal?route=me").js();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back()["route"], "me");
  const uint64_t last = call("GET", "/journal").js().back()["seq"];
  // since leaves out the entry it names, so the highest number gives an empty list. It also shows
  // that the control requests made in between are not journaled.
  EXPECT_TRUE(call("GET", "/journal?since=" + std::to_string(last)).js().empty());
  EXPECT_EQ(call("GET", "/nothing").status, 404);
}

TEST(PanelDemo, SeedSignsInAndServesItsLoopbackNodes) {
  // Builds its own panel because the fixture's account and plan would get in the way of the seeded
  // data.
  Panel panel(Panel::Options{.demo = true});
  const std::string a = panel.addBase("a");
  const Answer signin = Client(a).post("/api/web/auth/signin", {{"email", kDemoEmail}, {"password", kDemoPassword}});
  ASSERT_EQ(signin.status, 200);
  const std::string token = signin.data()["auth_data"];
  const json sub = Client(a).get("/api/web/me/subscription", {{"Authorization", token}}).data();
  EXPECT_EQ(sub["plan"]["name"], "畅游 Pro");
  EXPECT_GT(sub["expired_at"].get<long long>(), std::time(nullptr));
  // The subscription address begins with the base URL; cutting that off leaves the path Client
  // expects.
  const std::string body = Client(a).get(sub["subscribe_url"].get<std::string>().substr(a.size())).body;
  std::set<std::string> schemes;
  size_t start = 0;
  while (start < body.size()) {
    // The last line may lack a line break. find then gives npos, and min brings it down to the
    // body's size, which also ends the loop.
    const size_t end = std::min(body.find('\n', start), body.size());
    const std::string line = body.substr(start, end - start);
    schemes.insert(line.substr(0, line.find("://")));
    // A vmess link carries its address inside Base64, so the text search works only for the other
    // schemes.
    if (line.rfind("vmess://", 0) != 0) {
      EXPECT_NE(line.find("@127.0.0.1"), std::string::npos) << line;
    }
    start = end + 1;
  }
  // Comparing whole sets catches both a missing scheme and an unexpected one; several links of one
  // scheme count once.
  EXPECT_EQ(schemes, (std::set<std::string>{"anytls", "mierus", "ss", "trojan", "vless", "vmess"}));
  EXPECT_EQ(Client(a).get("/api/web/plans", {{"Authorization", token}}).data().size(), 3u);
  EXPECT_EQ(Client(a).get("/api/web/orders", {{"Authorization", token}}).data()[0]["status"], 3);
}

}  // namespace
}  // namespace quillon::panel::test
