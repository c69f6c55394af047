// Sign-in, sign-up, e-mail codes, password reset and the proof of work.
#include "panel_kit.h"

namespace quillon::panel::test {
namespace {

// Drives the account routes over HTTP and checks both the answers and the panel state they leave
// behind. The fixture's helpers chain: a challenge is fetched, solved and turned into the X-QL-Pow
// header, which in turn buys a registration code that is read straight from the panel. Tests
// change the panel between requests, with edits that last and with faults counted for one request,
// so the order of statements in a test is part of what it checks.
class AuthTest : public PanelTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
  // result; on a failed request the caller gets whatever data() makes of the body.
  json challenge() {
    const Answer c = Client(a).get(api("auth/challenge"));
    EXPECT_EQ(c.status, 200) << c.body;
    return c.data();
  }
  // Fetches a new challenge on each call, since an accepted one cannot be used again. With no
  // solution, value_or(0) still builds a header, so the test goes on to report a refused request
  // instead of throwing.
  std::string solvedHeader() {
    const json c = challenge();
    const auto n = solve(c);
    EXPECT_TRUE(n.has_value());
    return powHeader(c, n.value_or(0));
  }
  // A registration code, asked for with a solved challenge.
  std::string registerCode(const std::string &email) {
    const Answer r =
        Client(a).post(api("auth/email-code"), {{"email", email}, {"isforget", "0"}, {"purpose", "register"}},
                       {{"X-QL-Pow", solvedHeader()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return panel.emailCode(email);
  }
};

TEST_F(AuthTest, SignInIssuesATokenThatOpensTheAccountUntilRevoked) {
  const Answer r = Client(a).post(api("auth/signin"), {{"email", "USER@quillon.test"}, {"password", "password1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string issued = r.data()["auth_data"];
  EXPECT_EQ(r.data()["token"], user().subToken) << "panels of this kind name the subscription token \"token\"";
  EXPECT_EQ(Client(a).get(api("me"), {{"Authorization", issued}}).data()["email"], "user@quillon.test");

  panel.revokeTokens("user@quillon.test");
  const Answer lost = Client(a).get(api("me"), {{"Authorization", issued}});
  EXPECT_EQ(lost.status, 401);
  EXPECT_FALSE(lost.js()["message"].get<std::string>().empty());
  EXPECT_EQ(Client(a).get(api("me")).status, 401) << "no Authorization";
  EXPECT_EQ(Client(a).get(api("me"), {{"Authorization", "Bearer " + issued}}).status, 401) << "the token exactly";
}

TEST_F(AuthTest, SignInAnswerVariants) {
  struct Case {
    std::string variant;
    std::string password;
    std::function<void(const Answer &)> check;
  };
  // An empty variant stands for the ordinary answer. The wrong-password rows check where the error
  // text is found, the others which token fields are present and of what type.
  const std::vector<Case> cases = {
      {"", "wrong",
       [](const Answer &r) {
         EXPECT_EQ(r.status, 400);
         EXPECT_EQ(r.js()["message"], "邮箱或密码错误");
       }},
      {"msg", "wrong",
       [](const Answer &r) {
         EXPECT_FALSE(r.js().contains("message"));
         EXPECT_EQ(r.js()["msg"], "邮箱或密码错误");
       }},
      {"message-empty", "wrong",
       [](const Answer &r) {
         EXPECT_EQ(r.js()["message"], "");
         EXPECT_EQ(r.js()["msg"], "邮箱或密码错误");
       }},
      {"token", "password1",
       [](const Answer &r) {
         EXPECT_FALSE(r.data().contains("auth_data"));
         EXPECT_TRUE(r.data()["token"].is_string());
       }},
      {"auth-data-empty", "password1",
       [](const Answer &r) {
         EXPECT_EQ(r.data()["auth_data"], "");
         EXPECT_FALSE(r.data()["token"].get<std::string>().empty());
       }},
      {"auth-data-null", "password1",
       [](const Answer &r) {
         EXPECT_TRUE(r.data()["auth_data"].is_null());
         EXPECT_FALSE(r.data()["token"].get<std::string>().empty());
       }},
      {"numeric", "password1", [](const Answer &r) { EXPECT_TRUE(r.data()["auth_data"].is_number_integer()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    // One use per fault keeps a variant from leaking into the next case, as each case sends
    // exactly one request.
    panel.addFault({.route = "auth/signin", .times = 1, .variant = c.variant});
    c.check(Client(a).post(api("auth/signin"), {{"email", "user@quillon.test"}, {"password", c.password}}));
  }
  // Whatever the shape, the issued token is the one that works, also as a number's digits.
  panel.addFault({.route = "auth/signin", .times = 1, .variant = "numeric"});
  const Answer n = Client(a).post(api("auth/signin"), {{"email", "user@quillon.test"}, {"password", "password1"}});
  // dump() of a JSON integer gives its bare digits, which is what the header needs; on a string it
  // would add quotation marks.
  EXPECT_EQ(Client(a).get(api("me"), {{"Authorization", n.data()["auth_data"].dump()}}).status, 200);
}

TEST_F(AuthTest, SignUpWantsAProofOfWorkAndAnEmailCode) {
  const Headers form = {{"email", "new@quillon.test"}, {"password", "password9"}, {"email_code", "000000"}};
  // Sent without a proof, the form gets 428 even though its code is wrong too. The same form with
  // a proof gets 400 below, so the proof is checked before the code.
  const Answer first = Client(a).post(api("auth/signup"), form);
  EXPECT_EQ(first.status, 428);
  EXPECT_EQ(first.js()["code"], "pow_required");

  const std::string code = registerCode("new@quillon.test");
  ASSERT_EQ(code.size(), 6u);
  const Answer wrongCode = Client(a).post(api("auth/signup"), form, {{"X-QL-Pow", solvedHeader()}});
  EXPECT_EQ(wrongCode.status, 400);
  EXPECT_EQ(wrongCode.js()["message"], "邮箱验证码有误");

  // The real code still works after the failed attempt above: a wrong guess does not spend it,
  // only a successful sign-up does.
  const Answer ok = Client(a).post(api("auth/signup"),
                                   {{"email", "new@quillon.test"}, {"password", "password9"}, {"email_code", code}},
                                   {{"X-QL-Pow", solvedHeader()}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string issued = ok.data()["auth_data"];
  EXPECT_EQ(Client(a).get(api("me"), {{"Authorization", issued}}).data()["plan_id"], nullptr);
  EXPECT_EQ(panel.emailCode("new@quillon.test"), "") << "a code is spent by its use";
}

TEST_F(AuthTest, ProofOfWorkIsVerifiedStrictly) {
  // One challenge serves all the refused headers up to the accepted one. This order matters: the
  // 200 shows that refusals do not spend the challenge, and once it is spent a 428 would no longer
  // prove anything about the header's form.
  const json c = challenge();
  const long long n = solve(c).value();
  const auto tryHeader = [&](const std::string &header) {
    return Client(a)
        .post(api("auth/email-code"), {{"email", "x@quillon.test"}, {"isforget", "0"}, {"purpose", "register"}},
              {{"X-QL-Pow", header}})
        .status;
  };
  EXPECT_EQ(tryHeader(powHeader(c, n + 1)), 428) << "a wrong number";
  json forged = c;
  forged["signature"] = std::string(64, 'a');
  EXPECT_EQ(tryHeader(powHeader(forged, n)), 428) << "a signature the panel never made";
  // ordered_json keeps insertion order, so "challenge" really precedes "algorithm" here; plain
  // json would sort the keys. The values are the correct ones, leaving the order as the only
  // reason to refuse.
  nlohmann::ordered_json reordered;
  reordered["challenge"] = c["challenge"];
  reordered["algorithm"] = c["algorithm"];
  reordered["number"] = n;
  reordered["salt"] = c["salt"];
  reordered["signature"] = c["signature"];
  EXPECT_EQ(tryHeader(base64(reordered.dump())), 428) << "members out of order";
  // Decoding a good header gives its exact text. Parsing it as ordered_json keeps the member
  // order, and dump(1) only adds line breaks and one-space indentation, so whitespace is the
  // single difference.
  const std::string compact = *unbase64(powHeader(c, n));
  EXPECT_EQ(tryHeader(base64(nlohmann::ordered_json::parse(compact).dump(1))), 428) << "not compact";
  EXPECT_EQ(tryHeader("not base64!"), 428);
  EXPECT_EQ(tryHeader(powHeader(c, n)), 200);
  EXPECT_EQ(tryHeader(powHeader(c, n)), 428) << "a challenge is spent once";

  panel.addFault({.route = "auth/challenge", .times = 1, .variant = "expired"});
  const json old = challenge();
  // The number is a true solution, so only the expiry can cause the refusal.
  EXPECT_EQ(tryHeader(powHeader(old, solve(old).value())), 428) << "an expired challenge";

  panel.edit([](State &s) { s.pow.required = false; });
  EXPECT_EQ(tryHeader(""), 200);
}

TEST_F(AuthTest, ChallengeVariants) {
  // Queues the variant for one request and makes that request at once, so no fault is left over
  // for the next call.
  const auto take = [&](const std::string &variant) {
    panel.addFault({.route = "auth/challenge", .times = 1, .variant = variant});
    return Client(a).get(api("auth/challenge"));
  };
  EXPECT_EQ(take("429").status, 429);
  const json upper = take("upper").data();
  EXPECT_EQ(upper["algorithm"], "sha-256");
  // Compares the challenge with its own upper-cased copy, which holds only if it has no lower-case
  // letters.
  EXPECT_EQ(upper["challenge"].get<std::string>(), [&] {
    std::string s = upper["challenge"];
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }());
  // Solved as the client must: the lower-cased challenge, the signature as received.
  const std::string header = powHeader(upper, solve(upper).value());
  EXPECT_EQ(
      Client(a)
          .post(api("auth/email-code"), {{"email", "u2@quillon.test"}, {"isforget", "0"}, {"purpose", "register"}},
                {{"X-QL-Pow", header}})
          .status,
      200);

  EXPECT_EQ(take("maxnumber-big").data()["maxnumber"], 9000000);
  EXPECT_EQ(take("maxnumber-negative").data()["maxnumber"], -1);
  EXPECT_EQ(take("maxnumber-text").data()["maxnumber"], "abc");
  EXPECT_EQ(take("maxnumber-numeric-text").data()["maxnumber"], "20000");
  EXPECT_TRUE(take("maxnumber-fraction").data()["maxnumber"].is_number_float());
  EXPECT_EQ(take("salt-257").data()["salt"].get<std::string>().size(), 257u);
  // The result is an optional, so this passes only if a solution was found and is 0; an empty
  // optional does not equal 0.
  EXPECT_EQ(solve(take("solution-zero").data()), 0);
  const json unsolvable = take("unsolvable").data();
  // Searching up to the challenge's own maxnumber, inclusive, covers the whole range the panel
  // names, so nullopt means that no number in it fits.
  EXPECT_EQ(solve(unsolvable, unsolvable["maxnumber"].get<long long>()), std::nullopt);
}

TEST_F(AuthTest, EmailCodeAndResetRules) {
  panel.edit([](State &s) { s.pow.required = false; });
  std::vector<std::pair<std::string, std::string>> sent;
  // Collects each code as it is issued. The size of 1 checked below, after three refusals and one
  // success, shows that refused requests send nothing.
  panel.onEmailCode([&](const std::string &e, const std::string &c) { sent.emplace_back(e, c); });
  const auto code = [&](const Headers &form) { return Client(a).post(api("auth/email-code"), form); };
  EXPECT_EQ(code({{"email", "user@quillon.test"}, {"isforget", "0"}, {"purpose", "register"}}).status, 400) << "taken";
  EXPECT_EQ(code({{"email", "nobody@quillon.test"}, {"isforget", "1"}, {"purpose", "reset"}}).status, 400);
  // The two fields contradict each other, a reset flag with a register purpose, and that gets 422
  // where an unsuitable address gets 400.
  EXPECT_EQ(code({{"email", "user@quillon.test"}, {"isforget", "1"}, {"purpose", "register"}}).status, 422);
  ASSERT_EQ(code({{"email", "user@quillon.test"}, {"isforget", "1"}, {"purpose", "reset"}}).status, 200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, panel.emailCode("user@quillon.test"));

  // A reset never asks for a proof of work, even while the panel wants one elsewhere.
  panel.edit([](State &s) { s.pow.required = true; });
  const Answer reset =
      Client(a).post(api("auth/reset"),
                     {{"email", "user@quillon.test"}, {"password", "new-password"}, {"email_code", sent[0].second}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.data(), true);
  // auth() carries the token the fixture took before the reset, so this checks that older sessions
  // end.
  EXPECT_EQ(Client(a).get(api("me"), auth()).status, 401) << "a new password ends the sessions";
  EXPECT_EQ(Client(a).post(api("auth/signin"), {{"email", "user@quillon.test"}, {"password", "new-password"}}).status,
            200);
  panel.addFault({.route = "auth/reset", .times = 1, .variant = "pow-required"});
  EXPECT_EQ(Client(a).post(api("auth/reset"), {{"email", "user@quillon.test"}}).js()["code"], "pow_required");
}

TEST_F(AuthTest, SignUpRefusals) {
  // With the proof and the e-mail code both off, the only thing left to refuse a sign-up is the
  // rule under test.
  panel.edit([](State &s) {
    s.pow.required = false;
    s.site.emailCode = false;
  });
  const auto signup = [&](const std::string &email, const std::string &password, const std::string &invite = {}) {
    Headers form = {{"email", email}, {"password", password}};
    // An empty invite leaves the field out altogether, so that a missing code and a wrong one can
    // be told apart by their messages.
    if (!invite.empty()) form.emplace_back("invite_code", invite);
    return Client(a).post(api("auth/signup"), form);
  };
  const Answer taken = signup("user@quillon.test", "password1");
  EXPECT_EQ(taken.status, 422);
  EXPECT_TRUE(taken.js()["errors"]["email"].is_array());
  EXPECT_EQ(signup("short@quillon.test", "1234567").status, 422);
  // The password is 8 characters but 24 bytes in UTF-8, 3 for each; the seven-digit one above is
  // one short.
  EXPECT_EQ(signup("han@quillon.test", "八个汉字八个汉字").status, 200) << "eight code points are enough";

  panel.edit([](State &s) {
    s.site.emailSuffixes = {"Allowed.test"};
    s.site.inviteRequired = true;
    s.inviteCodes = {"INV"};
  });
  EXPECT_EQ(signup("x@other.test", "password1", "INV").js()["message"], "邮箱后缀不处于白名单中");
  // Reaching the invitation message shows that the suffix passed: "Allowed.test" in the settings
  // matches "ALLOWED.test" without regard to case.
  EXPECT_EQ(signup("x@ALLOWED.test", "password1").js()["message"], "必须使用邀请码才可以注册");
  EXPECT_EQ(signup("x@allowed.test", "password1", "BAD").js()["message"], "邀请码无效");
  EXPECT_EQ(signup("x@allowed.test", "password1", "INV").status, 200);

  // Invitations are switched off again so that the next sign-up, which sends none, is not refused
  // for that.
  panel.edit([](State &s) {
    s.site.signupSignsIn = false;
    s.site.inviteRequired = false;
  });
  EXPECT_EQ(signup("y@allowed.test", "password1").data(), true) << "a sign-up that leaves the user to sign in";
  panel.edit([](State &s) { s.site.signupOpen = false; });
  EXPECT_EQ(signup("z@allowed.test", "password1").js()["message"], "本站已关闭注册");
}

TEST_F(AuthTest, SiteSettings) {
  panel.edit([](State &s) {
    s.site.signupOpen = false;
    s.site.emailSuffixes = {" A.test "};
    s.site.captcha = true;
    s.site.termsUrl = "https://terms.test/";
  });
  const json d = Client(a).get(api("site")).data();
  EXPECT_EQ(d["signup"]["open"], false);
  EXPECT_EQ(d["signup"]["email_code"], true);
  EXPECT_EQ(d["signup"]["email_suffixes"], json::array({" A.test "})) << "as the operator wrote it";
  EXPECT_EQ(d["captcha"]["enabled"], true);
  EXPECT_EQ(d["terms_url"], "https://terms.test/");
}

}  // namespace
}  // namespace quillon::panel::test
