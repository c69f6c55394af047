/*
 * Turns requests into replies for the JSON API, the subscription download, the payment page and
 * static files. answerApi finds a handler by route name and method, and the handlers read and
 * change one shared State. Signing in yields a login token that later calls send in the
 * authorization header, while the download is opened by the account's separate subscription token.
 * An order is created unpaid, then paid by checkout from the balance or by opening the payment
 * page. The request's variant makes single handlers answer in a deliberately altered form, so a
 * client can be tried against it.
 */
#include "panel_routes.h"

#include "panel_crypto.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>

namespace quillon::panel::detail {

namespace {

using ojson = nlohmann::ordered_json;

// Gives -1 for anything that is not a hex digit, and callers test for that before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks must leave here, since the substr below needs a first character to
  // start from.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool isAlnum16(const std::string &s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Capital digits are refused because powAccepted compares this text byte for byte with the output
// of sha256Hex.
bool isLowerHex64(const std::string &s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0 && !std::isupper(c); });
}

// Counts code points: a password of eight Chinese characters is eight long.
size_t utf8Length(const std::string &s) {
  // Bytes of the form 10xxxxxx continue a character, so skipping them counts one per character:
  // the three bytes of 密 add 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// Accepts blanks around the number and one sign, so " +5 " gives 5, but refuses "5a", "1.0" and a
// lone sign. A number too large for 64 bits makes stoll throw and also gives nullopt.
std::optional<int64_t> integerOf(const std::string &text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size() ||
      !std::all_of(t.begin() + static_cast<long>(i), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

// A price as the panel stores it (integer, whole decimal, numeric text), in cents.
std::optional<int64_t> centsOf(const json &v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  double d = 0;
  if (v.is_number_float()) d = v.get<double>();
  else if (v.is_string()) {
    try {
      size_t used = 0;
      d = std::stod(v.get<std::string>(), &used);
      // stod stops at the first character it cannot read, so without this length check "25x" would
      // pass as 25.
      if (used != v.get<std::string>().size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Nothing is rounded: 2500.0 gives 2500 and 2500.5 gives nullopt. The finite test is needed
  // because stod also reads "inf" and "nan", which have no integer value.
  if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

ojson data(ojson value) {
  ojson j;
  j["data"] = std::move(value);
  return j;
}

Reply ok(ojson value) { return jsonReply(200, data(std::move(value))); }

Reply fail(int status, const std::string &message) { return jsonReply(status, ojson{{"message", message}}); }

// Sends the message twice, at the top and as a one-element list under the field's name, so a
// client can show it either way.
Reply invalid(const std::string &field, const std::string &message) {
  ojson j;
  j["message"] = message;
  j["errors"][field] = ojson::array({message});
  return jsonReply(422, j);
}

const char *const kNeedLogin = "未登录或登陆已过期";
const char *const kNoOrder = "订单不存在";
const char *const kNoBalance = "余额不足";

// Passes on the whole header value, or an empty string when the header is absent. Handlers that
// need a login must test the result for null before using the account.
Account *authed(State &s, const ApiRequest &r) { return s.accountByToken(r.header("authorization")); }

std::string originOf(const State &s, const ApiRequest &r) {
  return s.subscribeBase.empty() ? r.baseUrl : s.subscribeBase;
}

// Both forms are understood by answerSubscription, which takes the token from the /s/ path or else
// from the query; change the two together.
std::string subscribeUrl(const State &s, const Account &a, const ApiRequest &r) {
  if (s.subscribeStyle == "query") return originOf(s, r) + "/sub?token=" + a.subToken;
  return originOf(s, r) + "/s/" + a.subToken;
}

// Null means the account has no plan. A plan id that is no longer in the state still yields an
// object, with a general name in place of the plan's own.
ojson planBrief(State &s, const Account &a) {
  if (!a.planId.is_number_integer()) return nullptr;
  const Plan *p = s.plan(a.planId.get<int>());
  ojson j;
  j["id"] = a.planId;
  j["name"] = p != nullptr ? p->name : "套餐";
  return j;
}

// --- proof of work ------------------------------------------------------------------------------------

std::string challengeSignature(const State &s, const std::string &challenge, const std::string &salt) {
  return crypto::hmacSha256Hex(s.powSecret, challenge + "|" + salt);
}

Reply challengeAnswer(State &s, const ApiRequest &r) {
  const std::string &v = r.variant;
  if (v == "429") return fail(429, "请求过于频繁,请稍后再试");
  int64_t maxnumber = s.pow.maxnumber;
  int64_t cap = maxnumber;
  // Announces a range of 9000000 but draws the number from at most 5000000, so the search ends
  // well before the announced limit.
  if (v == "maxnumber-big") {
    maxnumber = 9000000;
    cap = std::min<int64_t>(s.pow.maxnumber, 5000000);
  }
  int64_t number = 0;
  // One above the announced maximum, so a client that searches 0 to maxnumber finds nothing.
  if (v == "unsolvable") {
    number = maxnumber + 1;
  } else if (v != "solution-zero" && cap > 0) {
    const std::string r8 = crypto::randomBytes(8);
    uint64_t x = 0;
    // Packs eight random bytes into one 64-bit value; the remainder by cap + 1 then lies in 0 to
    // cap, both ends included.
    for (const unsigned char c : r8) x = (x << 8) | c;
    number = static_cast<int64_t>(x % static_cast<uint64_t>(cap + 1));
  }
  // One second in the past is needed for "expired", because powAccepted still takes a challenge
  // whose expiry equals the current second.
  const int64_t expires = v == "expired" ? s.now() - 1 : s.now() + s.pow.ttlSeconds;
  std::string salt = crypto::randomHex(16) + "?expires=" + std::to_string(expires);
  // This replaces the whole salt, expiry included, so powAccepted later refuses a solution to it.
  // It must happen before the hash and signature are computed from the salt.
  if (v == "salt-257") salt = crypto::randomHex(257);
  const std::string challenge = crypto::sha256Hex(salt + std::to_string(number));
  const std::string signature = challengeSignature(s, challenge, salt);
  ojson d;
  d["algorithm"] = v == "upper" ? "sha-256" : "SHA-256";
  // Only the sent copies are raised to capitals, after signing. powAccepted lowers the signature
  // itself but wants the challenge in lower case, so the client has to convert that one.
  d["challenge"] = v == "upper" ? upper(challenge) : challenge;
  d["salt"] = salt;
  d["signature"] = v == "upper" ? upper(signature) : signature;
  // The odd forms differ in JSON type as well as value: the fraction case stores a double, so
  // 50000 is sent as 50000.0.
  if (v == "maxnumber-negative") d["maxnumber"] = -1;
  else if (v == "maxnumber-text") d["maxnumber"] = "abc";
  else if (v == "maxnumber-numeric-text") d["maxnumber"] = std::to_string(maxnumber);
  else if (v == "maxnumber-fraction") d["maxnumber"] = static_cast<double>(maxnumber);
  else d["maxnumber"] = maxnumber;
  return ok(d);
}

// The header must be the Base64 of exactly the compact JSON the client
// builds, in its member order; the challenge must be this panel's, unspent,
// unexpired and solved.
bool powAccepted(State &s, const std::string &header) {
  const auto raw = crypto::unbase64(header);
  if (!raw) return false;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into a refusal.
  const ojson j = ojson::parse(*raw, nullptr, false);
  // Exactly five members, together with the checks for five names below, leaves no room for an
  // extra one.
  if (j.is_discarded() || !j.is_object() || j.size() != 5) return false;
  // contains must come first: reading a missing key from a const JSON object is undefined.
  const auto str = [&](const char *k) { return j.contains(k) && j[k].is_string(); };
  if (!str("algorithm") || !str("challenge") || !str("salt") || !str("signature")) return false;
  if (!j.contains("number") || !j["number"].is_number_integer() || j["number"].get<int64_t>() < 0) return false;
  ojson canonical;
  for (const char *k : {"algorithm", "challenge", "number", "salt", "signature"}) canonical[k] = j[k];
  // Rebuilding the object in the fixed order and comparing bytes refuses extra blanks, another
  // member order and repeated keys, which parsing alone would let through.
  if (canonical.dump() != *raw) return false;
  const std::string challenge = j["challenge"].get<std::string>();
  const std::string salt = j["salt"].get<std::string>();
  // Lowered once for both the comparison and the spent list, so the same signature in capitals
  // cannot count as a new one.
  const std::string signature = lower(j["signature"].get<std::string>());
  if (upper(j["algorithm"].get<std::string>()) != "SHA-256" || !isLowerHex64(challenge)) return false;
  if (signature != challengeSignature(s, challenge, salt)) return false;
  if (crypto::sha256Hex(salt + std::to_string(j["number"].get<int64_t>())) != challenge) return false;
  const auto at = salt.rfind("?expires=");
  // The 9 is the length of "?expires=", so a salt ending in "?expires=1700" yields 1700. A salt
  // without the mark has no expiry and is refused.
  const auto expires = at == std::string::npos ? std::nullopt : integerOf(salt.substr(at + 9));
  if (!expires || *expires < s.now()) return false;
  // Recording comes last so that a refused attempt does not spend the challenge; second is false
  // when the signature was already there.
  return s.usedChallenges.insert(signature).second;
}

Reply powRequired() { return jsonReply(428, ojson{{"code", "pow_required"}, {"message", "请先完成人机验证"}}); }

// --- accounts --------------------------------------------------------------------------------------------

std::string numericToken(Account &a) {
  // The first digit is 1 to 9, so the token keeps its twelve digits when sent as a number: a byte
  // of 200 gives 1 + 200 % 9 = 3. Unlike issueToken's, this token is added to the account right
  // here.
  std::string t = std::to_string(1 + (static_cast<unsigned char>(crypto::randomBytes(1)[0]) % 9));
  t += crypto::randomFrom("0123456789", 11);
  a.tokens.push_back(t);
  return t;
}

// Each call creates a new login token, and variant decides only where and in which JSON type it is
// sent. Without a variant, the login is in auth_data and token holds something else, so a client
// must prefer auth_data.
Reply tokenAnswer(State &s, Account &a, const std::string &variant) {
  ojson d;
  if (variant == "numeric") {
    d["auth_data"] = std::stoll(numericToken(a));
    return ok(d);
  }
  const std::string token = s.issueToken(a);
  if (variant == "token") {
    d["token"] = token;
    d["is_admin"] = 0;
  } else if (variant == "auth-data-empty" || variant == "auth-data-null") {
    // auth_data is present but useless here, so the client has to fall back to token, which holds
    // the login in this case.
    d["auth_data"] = variant == "auth-data-empty" ? ojson("") : ojson(nullptr);
    d["token"] = token;
  } else {
    // As panels of this kind do: "token" is the subscription's, "auth_data" the login.
    d["token"] = a.subToken;
    d["is_admin"] = 0;
    d["auth_data"] = token;
  }
  return ok(d);
}

Reply loginFailure(const std::string &variant, const std::string &message) {
  if (variant == "msg") return jsonReply(400, ojson{{"msg", message}});
  // The empty message comes with a filled msg, so a client that stops at the first key shows
  // nothing.
  if (variant == "message-empty") return jsonReply(400, ojson{{"message", ""}, {"msg", message}});
  return fail(400, message);
}

// An empty list admits everyone. Otherwise the whole part after the last @ must match, ignoring
// case: a listed b.test admits b.test but not a.b.test.
bool suffixAllowed(const State &s, const std::string &email) {
  if (s.site.emailSuffixes.empty()) return true;
  const auto at = email.rfind('@');
  if (at == std::string::npos) return false;
  const std::string domain = lower(email.substr(at + 1));
  return std::any_of(s.site.emailSuffixes.begin(), s.site.emailSuffixes.end(),
                     [&](const std::string &d) { return lower(trim(d)) == domain; });
}

// A code works once and only for the purpose it was sent for. A failed try leaves it in place, so
// callers run this as their last check to avoid using up a code on a request they then refuse.
bool takeCode(State &s, const std::string &email, const std::string &code, const std::string &purpose) {
  const auto it = s.emailCodes.find(lower(email));
  if (it == s.emailCodes.end() || code.empty() || it->second.code != code || it->second.purpose != purpose ||
      it->second.expiresAt < s.now())
    return false;
  s.emailCodes.erase(it);
  return true;
}

Reply signin(State &s, const ApiRequest &r) {
  const std::string email = r.f("email"), password = r.f("password");
  if (email.empty() || password.empty()) return loginFailure(r.variant, "邮箱和密码都要填");
  Account *a = s.account(email);
  // An unknown email and a wrong password get the same answer.
  if (a == nullptr || a->password != password) return loginFailure(r.variant, "邮箱或密码错误");
  return tokenAnswer(s, *a, r.variant);
}

Reply signup(State &s, const ApiRequest &r) {
  // A valid solution is spent here, before the form is checked, so a signup refused further down
  // needs a new challenge. The pow-again case answers first and leaves the solution unspent.
  if (s.pow.required && (r.variant == "pow-again" || !powAccepted(s, r.header("x-ql-pow")))) return powRequired();
  const std::string email = trim(r.f("email")), password = r.f("password");
  const std::string code = r.f("email_code"), invite = r.f("invite_code");
  if (!s.site.signupOpen) return fail(400, "本站已关闭注册");
  if (email.find('@') == std::string::npos) return invalid("email", "邮箱格式不正确");
  if (!suffixAllowed(s, email)) return fail(400, "邮箱后缀不处于白名单中");
  if (utf8Length(password) < 8) return invalid("password", "密码长度最小 8 位");
  if (s.account(email) != nullptr) return invalid("email", "邮箱已在系统中存在");
  if (s.site.inviteRequired) {
    if (invite.empty()) return fail(400, "必须使用邀请码才可以注册");
    if (std::find(s.inviteCodes.begin(), s.inviteCodes.end(), invite) == s.inviteCodes.end())
      return fail(400, "邀请码无效");
  }
  // Last of the checks, because success deletes the code; a bad invite or short password must not
  // cost the user a new email.
  if (s.site.emailCode && !takeCode(s, email, code, "register")) return fail(400, "邮箱验证码有误");
  Account &a = s.addAccount(email, password);
  // Without automatic sign-in the reply holds no token and the client must call signin.
  if (!s.site.signupSignsIn) return ok(true);
  return tokenAnswer(s, a, r.variant);
}

Reply emailCode(State &s, const ApiRequest &r, const EmailSink &sink) {
  if (s.pow.required && !powAccepted(s, r.header("x-ql-pow"))) return powRequired();
  const std::string email = trim(r.f("email")), isforget = r.f("isforget"), purpose = r.f("purpose");
  if (email.find('@') == std::string::npos) return invalid("email", "邮箱格式不正确");
  const bool reset = isforget == "1";
  // The two fields say the same thing twice and have to agree: "1" goes with reset and "0" with
  // register; every other pair is refused.
  if ((reset && purpose != "reset") || (!reset && (isforget != "0" || purpose != "register")))
    return invalid("purpose", "参数有误");
  if (reset) {
    if (s.account(email) == nullptr) return fail(400, "该邮箱不存在系统中");
  } else {
    if (!suffixAllowed(s, email)) return fail(400, "邮箱后缀不处于白名单中");
    if (s.account(email) != nullptr) return fail(400, "邮箱已在系统中存在");
  }
  const std::string code = crypto::randomFrom("0123456789", 6);
  // Keyed by the lowered email, as takeCode looks it up. A new request overwrites the old code, so
  // only the latest one works, for 600 seconds.
  s.emailCodes[lower(email)] = EmailCode{code, purpose, s.now() + 600};
  // An empty sink is allowed; the code is then stored but handed to nobody.
  if (sink) sink(email, code);
  return ok(true);
}

Reply resetPassword(State &s, const ApiRequest &r) {
  if (r.variant == "pow-required") return powRequired();
  const std::string email = trim(r.f("email")), password = r.f("password"), code = r.f("email_code");
  Account *a = s.account(email);
  if (a == nullptr) return fail(400, "该邮箱不存在系统中");
  if (utf8Length(password) < 8) return invalid("password", "密码长度最小 8 位");
  // Runs after the length check so that a password that is too short does not use up the code.
  if (!takeCode(s, email, code, "reset")) return fail(400, "邮箱验证码有误");
  a->password = password;
  a->tokens.clear();  // a new password ends every session
  return ok(true);
}

// --- account data ----------------------------------------------------------------------------------------

Reply me(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  ojson d;
  d["email"] = a->email;
  d["transfer_enable"] = a->transferEnable;
  d["expired_at"] = a->expiredAt;
  d["balance"] = a->balance;
  d["commission_balance"] = 0;
  d["plan_id"] = a->planId;
  // Makes the last group exactly 12 digits: id 1 becomes the text 100001, whose six bytes are
  // 313030303031 in hex. The substr cuts longer ids down to size.
  d["uuid"] = "00000000-0000-4000-8000-" + crypto::toHex(std::to_string(a->id + 100000)).substr(0, 12);
  d["created_at"] = a->createdAt;
  d["banned"] = 0;
  return ok(d);
}

Reply subscription(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  const std::string &v = r.variant;
  if (v == "only-u") return ok(ojson{{"u", a->u}});
  // Only real numbers turn into text; a null expiry or plan id stays null even in the
  // numbers-as-text case.
  const auto num = [&](const json &value) -> ojson {
    if (v == "numbers-as-text" && value.is_number()) return value.dump();
    return value;
  };
  ojson d;
  if (v == "plan-id-null") d["plan_id"] = nullptr;
  else if (v != "plan-text" && v != "no-plan-id") d["plan_id"] = num(a->planId);
  d["token"] = a->subToken;
  d["expired_at"] = num(a->expiredAt);
  d["u"] = num(a->u);
  d["d"] = num(a->d);
  d["transfer_enable"] = num(a->transferEnable);
  d["device_limit"] = a->deviceLimit;
  d["email"] = a->email;
  ojson plan = planBrief(s, *a);
  if (v == "plan-text") plan = plan.is_object() ? plan["name"] : ojson("套餐");
  // With the outer plan_id null, the id is found only inside plan, and there as text: 2 is sent as
  // "2".
  if (v == "plan-id-null" && plan.is_object()) plan["id"] = plan["id"].dump();
  d["plan"] = plan;
  d["alive_ip"] = a->aliveIp;
  d["subscribe_url"] = v == "blank-url" ? std::string("  ") : subscribeUrl(s, *a, r);
  d["reset_day"] = nullptr;
  return ok(d);
}

Reply subscriptionKey(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  const std::string &v = r.variant;
  if (v == "404") return fail(404, "Not Found");
  if (v == "500") return fail(500, "服务器内部错误");
  if (v == "html") return htmlReply(200, challengePage());
  // An expired key is replaced before it can be sent. The new one is kept on the account, so the
  // download encrypts with the same key and version the client receives here.
  if (a->key.expiresAt.is_number_integer() && a->key.expiresAt.get<int64_t>() <= s.now()) s.rotateKey(*a);
  ojson d;
  d["algorithm"] = v == "algorithm" ? "aes-gcm-v2" : "aes-cbc-v1";
  // One character more than the 32 that AES-256 takes.
  d["key"] = v == "key-33" ? a->key.key + "x" : a->key.key;
  if (v == "version-0") d["key_version"] = 0;
  else if (v == "version-big") d["key_version"] = 2147483648LL;
  else if (v == "version-fraction") d["key_version"] = static_cast<double>(a->key.version);
  else d["key_version"] = a->key.version;
  d["iv_mode"] = v == "iv-mode" ? "fixed" : "request";
  // Only the reply claims that the key ends now; the stored expiry is unchanged, so the next call
  // does not rotate because of it.
  d["expires_at"] = v == "expires-now" ? json(s.now()) : a->key.expiresAt;
  return ok(d);
}

Reply appVersion(State &s, const ApiRequest &r) {
  // Identified by the subscription token in the query, not by the authorization header the other
  // handlers read.
  if (s.accountBySubToken(r.q("token")) == nullptr) return fail(403, "token is error");
  if (r.variant == "data-not-object") return ok(s.app.macosVersion);
  ojson d;
  d["macos_version"] = s.app.macosVersion;
  d["macos_download_url"] = s.app.macosDownloadUrl;
  return ok(d);
}

Reply notices(State &s, const ApiRequest &r) {
  if (authed(s, r) == nullptr) return fail(401, kNeedLogin);
  std::vector<const Notice *> shown;
  for (const Notice &n : s.notices)
    if (n.show) shown.push_back(&n);
  // Newest first; the stable sort keeps notices of the same second in their stored order.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Notice *a, const Notice *b) { return a->createdAt > b->createdAt; });
  const int64_t current = std::max<int64_t>(1, integerOf(r.q("current")).value_or(1));
  // A missing or unreadable size means 5, and others are held to 1 to 100. Page 2 with size 5
  // starts at index 5, and a page past the end gives an empty list with the full total.
  const int64_t size = std::clamp<int64_t>(integerOf(r.q("pageSize")).value_or(5), 1, 100);
  ojson list = ojson::array();
  for (size_t i = static_cast<size_t>((current - 1) * size);
       i < shown.size() && list.size() < static_cast<size_t>(size); ++i) {
    const Notice &n = *shown[i];
    list.push_back(ojson{{"id", n.id},
                         {"title", n.title},
                         {"content", n.content},
                         {"show", 1},
                         {"created_at", n.createdAt},
                         {"updated_at", n.createdAt}});
  }
  // ok wraps its argument, so here list and total both sit inside an outer data; the usual form
  // has total beside data.
  if (r.variant == "nested") return ok(ojson{{"data", list}, {"total", shown.size()}});
  ojson j = data(list);
  j["total"] = shown.size();
  return jsonReply(200, j);
}

// --- shop ------------------------------------------------------------------------------------------------

ojson planJson(const Plan &p) {
  ojson j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["content"] = p.content;
  j["transfer_enable"] = p.transferEnable;
  // Every known period gets a key, with null where the plan has no price for it.
  for (const auto &[key, months] : periods()) j[key] = p.prices.contains(key) ? p.prices[key] : json(nullptr);
  // Price keys with no known length are passed on too, though createOrder refuses to sell them.
  for (const auto &[key, value] : p.prices.items())
    if (periodMonths(key) < 0) j[key] = value;
  j["reset_traffic_method"] = p.resetTrafficMethod;
  j["show"] = 1;
  j["sell"] = p.sell ? 1 : 0;
  j["renew"] = 1;
  return j;
}

ojson orderJson(State &s, const Order &o) {
  ojson j;
  j["trade_no"] = o.tradeNo;
  j["plan_id"] = o.planId;
  j["period"] = o.period;
  j["total_amount"] = o.totalAmount;
  j["status"] = o.status;
  j["created_at"] = o.createdAt;
  j["updated_at"] = o.createdAt;
  const Plan *p = s.plan(o.planId);
  j["plan"] = p != nullptr ? ojson{{"id", p->id}, {"name", p->name}} : ojson(nullptr);
  return j;
}

// Another account's order gives null just like an unknown number, so the caller's reply does not
// show which it was. Handlers acting for an account look orders up here and not through State
// directly.
Order *ownOrder(State &s, const Account &a, const std::string &tradeNo) {
  Order *o = s.order(tradeNo);
  return o != nullptr && lower(o->email) == lower(a.email) ? o : nullptr;
}

Reply plans(State &s, const ApiRequest &r) {
  if (authed(s, r) == nullptr) return fail(401, kNeedLogin);
  ojson list = ojson::array();
  // Plans not on sale are hidden here, but createOrder checks again because a client may still
  // hold the id.
  for (const Plan &p : s.plans)
    if (p.sell) list.push_back(planJson(p));
  return ok(list);
}

Reply listOrders(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  std::vector<const Order *> own;  // newest first; of one second, the later one first
  for (auto it = s.orders.rbegin(); it != s.orders.rend(); ++it)
    if (lower(it->email) == lower(a->email)) own.push_back(&*it);
  // Has to be a stable sort, or the reversed order just built for equal times would be lost.
  std::stable_sort(own.begin(), own.end(), [](const Order *x, const Order *y) { return x->createdAt > y->createdAt; });
  ojson list = ojson::array();
  for (const Order *o : own) list.push_back(orderJson(s, *o));
  return ok(list);
}

Reply createOrder(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  const auto planId = integerOf(r.f("plan_id"));
  const std::string period = r.f("period"), code = r.f("coupon_code");
  if (!planId) return invalid("plan_id", "套餐 ID 不能为空");
  Plan *p = s.plan(static_cast<int>(*planId));
  if (p == nullptr) return fail(400, "该订阅不存在");
  if (!p->sell) return fail(400, "该订阅已售罄");
  // A missing period, a null price and one that is not a whole number all become 0, which the next
  // line refuses.
  const int64_t price = p->prices.contains(period) ? centsOf(p->prices[period]).value_or(0) : 0;
  if (periodMonths(period) < 0 || price <= 0) return fail(400, "该订阅周期无法进行购买");
  // An account may have one open order at a time: status 0 waits for payment and 1 is being
  // opened. Cancelling moves it to 2 and frees the account.
  for (const Order &o : s.orders)
    if (lower(o.email) == lower(a->email) && (o.status == 0 || o.status == 1))
      return fail(400, "您有未付款或开通中的订单,请稍后再试或将其取消");
  int64_t total = price;
  if (!code.empty()) {
    const Coupon *c = s.coupon(code);
    if (c == nullptr) return fail(400, "优惠券无效");
    // An empty list means the coupon has no limit; the same holds for the periods below.
    if (!c->limitPlanIds.empty() &&
        std::find(c->limitPlanIds.begin(), c->limitPlanIds.end(), p->id) == c->limitPlanIds.end())
      return fail(400, "该订阅无法使用此优惠码");
    if (!c->limitPeriods.empty() &&
        std::find(c->limitPeriods.begin(), c->limitPeriods.end(), period) == c->limitPeriods.end())
      return fail(400, "该订阅周期无法使用此优惠码");
    // Type 2 is a percentage and the rest are cents: 30 on 25800 takes off 7740 and leaves 18060.
    // The division rounds the discount down, and the next line stops a large fixed amount at 0.
    total -= c->type == 2 ? total * c->value / 100 : c->value;
    total = std::max<int64_t>(0, total);
  }
  Order o;
  char seq[8];
  // Always four digits, so orders made in the same second get different numbers until the counter
  // has gone through 10000; counter 7 gives the seconds followed by 0007.
  std::snprintf(seq, sizeof seq, "%04d", s.nextOrderSeq++ % 10000);
  o.tradeNo = std::to_string(s.now()) + seq;
  o.email = a->email;
  o.planId = p->id;
  o.period = period;
  o.totalAmount = total;
  o.createdAt = s.now();
  o.couponCode = code;
  s.orders.push_back(o);
  if (r.variant == "object") return ok(ojson{{"trade_no", o.tradeNo}});
  if (r.variant == "object-tradeNo") return ok(ojson{{"tradeNo", o.tradeNo}});
  return ok(o.tradeNo);
}

Reply orderStatus(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  const Order *o = ownOrder(s, *a, r.q("trade_no"));
  if (o == nullptr) return fail(400, kNoOrder);
  // The same status is sent as text, inside an object under one of two names, or by default as a
  // bare number.
  if (r.variant == "text") return ok(std::to_string(o->status));
  if (r.variant == "object-status") return ok(ojson{{"status", o->status}});
  if (r.variant == "object-order_status") return ok(ojson{{"order_status", o->status}});
  return ok(o->status);
}

Reply methods(State &s, const ApiRequest &r) {
  if (authed(s, r) == nullptr) return fail(401, kNeedLogin);
  ojson list = ojson::array();
  // The method's kind is not sent; the client learns how to pay from the type in checkout's reply.
  for (const PayMethod &m : s.methods)
    list.push_back(ojson{{"id", m.id},
                         {"name", m.name},
                         {"payment", m.payment},
                         {"icon", nullptr},
                         {"handling_fee_fixed", nullptr},
                         {"handling_fee_percent", nullptr}});
  return ok(list);
}

// Only an order still waiting for payment gets past the status checks, each of which has its own
// message. The replies put type beside data, so they are built directly instead of through ok.
Reply checkout(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  Order *o = ownOrder(s, *a, r.f("trade_no"));
  if (o == nullptr) return fail(400, kNoOrder);
  if (o->status == 3) return fail(400, "订单已支付");
  if (o->status == 2) return fail(400, "订单已取消");
  if (o->status == 1) return fail(400, "订单开通中");
  const auto id = integerOf(r.f("method"));
  const PayMethod *m = id ? s.method(static_cast<int>(*id)) : nullptr;
  if (m == nullptr) return fail(400, "支付方式不可用");
  const std::string page = r.baseUrl + "/pay/" + o->tradeNo + "?method=" + std::to_string(m->id);
  if (m->kind == "paid") {
    // Paid from the account's balance: the price comes off it, and an order
    // above it is refused.
    const int64_t balance = centsOf(a->balance).value_or(0);
    // Checked before anything changes, so a refusal leaves both the balance and the order as they
    // were.
    if (o->totalAmount > balance) return jsonReply(400, ojson{{"data", false}, {"message", kNoBalance}});
    // The balance may have been stored as text or a decimal; from here on it is an integer in
    // cents.
    a->balance = balance - o->totalAmount;
    s.payOrder(*o, m->id);
    return jsonReply(200, ojson{{"type", -1}, {"data", true}});
  }
  // Nothing is paid yet: the order stays open until the page is requested and answerPayPage
  // settles it. A link set on the method replaces the built address.
  if (m->kind == "url") return jsonReply(200, ojson{{"type", 1}, {"data", m->link.empty() ? page : m->link}});
  if (m->kind == "pay_url")
    return jsonReply(200, ojson{{"type", 1}, {"data", ojson{{"pay_url", m->link.empty() ? page : m->link}}}});
  if (m->kind == "scheme") {
    const std::string link = m->link.empty() ? "quillonpay://pay?trade_no=" + o->tradeNo : m->link;
    return jsonReply(200, ojson{{"type", 1}, {"data", link}});
  }
  if (m->kind == "qr")
    return jsonReply(200, ojson{{"type", 0}, {"data", m->link.empty() ? "QLPAY-" + o->tradeNo : m->link}});
  if (m->kind == "error") return htmlReply(502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
  // Reached by every kind not named above, with the refusal text taken from the method.
  return jsonReply(400, ojson{{"data", false}, {"message", m->message}});
}

Reply checkCoupon(State &s, const ApiRequest &r) {
  if (authed(s, r) == nullptr) return fail(401, kNeedLogin);
  const Coupon *c = s.coupon(r.f("code"));
  if (c == nullptr) return fail(400, "优惠券无效");
  const auto planId = integerOf(r.f("plan_id"));
  // A coupon limited to certain plans needs a readable plan id. A limit on periods is only
  // reported in the reply; createOrder is what enforces it.
  if (!c->limitPlanIds.empty() &&
      (!planId || std::find(c->limitPlanIds.begin(), c->limitPlanIds.end(), *planId) == c->limitPlanIds.end()))
    return fail(400, "该订阅无法使用此优惠码");
  if (r.variant == "true") return ok(true);
  ojson d;
  d["code"] = c->code;
  d["name"] = c->name;
  d["type"] = c->type;
  d["value"] = c->value;
  d["limit_period"] = c->limitPeriods.empty() ? ojson(nullptr) : ojson(c->limitPeriods);
  d["limit_plan_ids"] = c->limitPlanIds.empty() ? ojson(nullptr) : ojson(c->limitPlanIds);
  return ok(d);
}

Reply cancelOrder(State &s, const ApiRequest &r) {
  Account *a = authed(s, r);
  if (a == nullptr) return fail(401, kNeedLogin);
  Order *o = ownOrder(s, *a, r.f("trade_no"));
  if (o == nullptr) return jsonReply(400, ojson{{"data", false}, {"message", kNoOrder}});
  // Status 0 is the only one that can be cancelled, so a paid order cannot be undone here.
  if (o->status != 0) return jsonReply(400, ojson{{"data", false}, {"message", "只能取消待支付的订单"}});
  o->status = 2;
  return ok(r.variant == "one" ? ojson(1) : ojson(true));
}

Reply site(State &s, const ApiRequest &) {
  ojson signupJson;
  signupJson["open"] = s.site.signupOpen;
  signupJson["email_code"] = s.site.emailCode;
  signupJson["invite_required"] = s.site.inviteRequired;
  signupJson["email_suffixes"] = s.site.emailSuffixes;
  ojson d;
  d["signup"] = signupJson;
  d["captcha"] = ojson{{"enabled", s.site.captcha}};
  d["description"] = s.site.description;
  d["terms_url"] = s.site.termsUrl;
  return ok(d);
}

// One method with its handler. All handlers share this signature; emailCode needs a sink as well
// and is therefore called from answerApi.
struct Route {
  const char *method;
  Reply (*answer)(State &, const ApiRequest &);
};

// Built on the first call and constant afterwards. A route may list several methods, as orders
// does for GET and POST.
const std::map<std::string, std::vector<Route>> &routeTable() {
  static const std::map<std::string, std::vector<Route>> table = {
      {"site", {{"GET", site}}},
      {"auth/signin", {{"POST", signin}}},
      {"auth/signup", {{"POST", signup}}},
      {"auth/reset", {{"POST", resetPassword}}},
      {"auth/challenge", {{"GET", challengeAnswer}}},
      {"me", {{"GET", me}}},
      {"me/subscription", {{"GET", subscription}}},
      {"me/subscription-key", {{"GET", subscriptionKey}}},
      {"app/version", {{"GET", appVersion}}},
      {"plans", {{"GET", plans}}},
      {"orders", {{"GET", listOrders}, {"POST", createOrder}}},
      {"orders/status", {{"GET", orderStatus}}},
      {"orders/methods", {{"GET", methods}}},
      {"orders/pay", {{"POST", checkout}}},
      {"coupons/check", {{"POST", checkCoupon}}},
      {"orders/cancel", {{"POST", cancelOrder}}},
      {"notices", {{"GET", notices}}},
  };
  return table;
}

// --- the subscription download ---------------------------------------------------------------------------

bool servesNodes(const State &s, const Account &a) {
  // An account without a plan gets no nodes. An expiry that is not an integer never runs out, and
  // a quota of 0 or less means unlimited; otherwise upload plus download must stay below it.
  if (!a.planId.is_number_integer()) return false;
  if (a.expiredAt.is_number_integer() && a.expiredAt.get<int64_t>() < s.now()) return false;
  return a.transferEnable <= 0 || a.u + a.d < a.transferEnable;
}

std::string subscriptionText(const Account &a, bool nodes) {
  if (!nodes) return {};
  std::string lf, crlf;
  for (size_t i = 0; i < a.links.size(); ++i) {
    lf += (i ? "\n" : "") + a.links[i];
    // Mixes separators on purpose: a blank line goes before every odd index and a plain line break
    // before the even ones, so a reader has to skip empty lines.
    crlf += (i ? (i % 2 ? "\r\n\r\n" : "\r\n") : "") + a.links[i];
  }
  if (a.subForm == "crlf") return crlf + "\r\n";
  if (a.subForm == "base64") return crypto::base64(lf);
  if (a.subForm == "base64url") return crypto::base64UrlNoPad(lf);
  return lf;
}

}  // namespace

// A percent sign without two hex digits after it is kept as it is, so "100%" stays whole while
// "%41" becomes 4 * 16 + 1 = 65, the letter A.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so an encoded & or = stays inside its value. "a=1&&b=x=y" gives a with 1
// and b with x=y; a name without = gets an empty value.
Pairs parsePairs(std::string_view text) {
  Pairs out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t end = std::min(text.find('&', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      out.emplace_back(percentDecode(part.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return out;
}

// The first of several equal names wins. An absent name also gives an empty string, so use has to
// tell the two apart.
std::string valueOf(const Pairs &pairs, const std::string &name) {
  for (const auto &[k, v] : pairs)
    if (k == name) return v;
  return {};
}

bool has(const Pairs &pairs, const std::string &name) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto &p) { return p.first == name; });
}

std::string ApiRequest::header(const std::string &lowerName) const {
  std::string value;
  const auto range = raw.headers.equal_range(lowerName);
  // The last of several equal headers wins. An absent header gives an empty string, which
  // hasHeader can tell from an empty value.
  for (auto it = range.first; it != range.second; ++it) value = it->second;
  return value;
}

bool ApiRequest::hasHeader(const std::string &lowerName) const { return raw.headers.count(lowerName) > 0; }

Reply jsonReply(int status, const nlohmann::ordered_json &body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.contentType = "application/json";
  return r;
}

Reply htmlReply(int status, const std::string &html) {
  Reply r;
  r.status = status;
  r.body = html;
  r.contentType = "text/html; charset=utf-8";
  return r;
}

std::string rootPage(const std::string &title) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
         "</h1><p>Sign in through the app.</p></body></html>";
}

std::string challengePage() {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Just a moment...</title></head>"
         "<body><p>Checking your browser before accessing the site.</p></body></html>";
}

std::string blockPage() {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Access denied | Error 1020</title></head>"
         "<body><h1>Sorry, you have been blocked</h1><p>Error 1020: access denied.</p></body></html>";
}

const std::vector<std::string> &apiRoutes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto &[name, routes] : routeTable()) v.push_back(name);
    // Handled outside the table, so it has to be added by hand; the sort then puts it in its place
    // among the names.
    v.push_back("auth/email-code");
    std::sort(v.begin(), v.end());
    return v;
  }();
  return names;
}

// An unknown name gives 404 and a known one with the wrong method 405. HEAD runs the GET handler,
// so it has the same effects on the state.
Reply answerApi(State &state, const ApiRequest &request, const EmailSink &emailSink) {
  if (request.route == "auth/email-code") {
    if (request.raw.method != "POST") return fail(405, "Method Not Allowed");
    return emailCode(state, request, emailSink);
  }
  const auto it = routeTable().find(request.route);
  if (it == routeTable().end()) return fail(404, "Not Found");
  for (const Route &route : it->second)
    if (request.raw.method == route.method || (request.raw.method == "HEAD" && std::string(route.method) == "GET"))
      return route.answer(state, request);
  return fail(405, "Method Not Allowed");
}

// The token is checked first, then the variants that replace the whole reply, then the cipher. The
// account's own setting decides between plain text, the legacy form and the encrypted form, unless
// the variant overrides it.
Reply answerSubscription(State &s, const ApiRequest &r) {
  static const std::string prefix = "/s/";
  const std::string token = r.raw.path.rfind(prefix, 0) == 0 ? r.raw.path.substr(prefix.size()) : r.q("token");
  Account *a = s.accountBySubToken(token);
  if (a == nullptr) return htmlReply(404, "<html><body>Not Found</body></html>");
  const std::string &v = r.variant;
  if (v == "403") return fail(403, "订阅需要加密通道");
  if (v == "500") return fail(500, "服务器内部错误");
  if (v == "html") return htmlReply(200, challengePage());
  Reply reply;
  reply.contentType = "text/plain; charset=utf-8";
  if (v == "blank") return reply;
  // Sent with encrypted replies as well, since usage travels outside the body. An account with no
  // expiry reports 0.
  reply.headers.emplace_back("subscription-userinfo",
                             "upload=" + std::to_string(a->u) + "; download=" + std::to_string(a->d) +
                                 "; total=" + std::to_string(a->transferEnable) + "; expire=" +
                                 (a->expiredAt.is_number_integer() ? a->expiredAt.dump() : std::string("0")));
  const std::string text = subscriptionText(*a, servesNodes(s, *a));
  // 32 random bytes have the length of two AES blocks, but x-encrypted is absent, so a client must
  // go by the header and not by the look of the body.
  if (v == "cipher-shaped-plain") {
    reply.body = crypto::base64(crypto::randomBytes(32));
    return reply;
  }
  std::string cipher = v == "plain" || v == "legacy" ? v : a->subCipher;
  const std::string iv = r.header("x-iv");
  // Checked only where the value would serve as the IV; its 16 characters are used directly as the
  // 16 bytes.
  if ((cipher == "auto" || cipher == "required") && r.hasHeader("x-iv") && !isAlnum16(iv))
    return fail(400, "X-IV 必须是 16 位字母或数字");
  // auto gives plain text to a client that sends no X-IV, whereas required turns it away on the
  // next line.
  if (cipher == "auto" && !r.hasHeader("x-iv")) cipher = "off";
  if (cipher == "required" && !r.hasHeader("x-iv")) return fail(403, "订阅需要加密通道");
  if (cipher == "legacy") {
    if (a->subToken.size() < 16) return fail(500, "legacy form wants a token of 16 characters or more");
    // Eight characters from each end make the 16 bytes of an AES-128 key; the length check above
    // keeps the two halves from overlapping.
    const std::string key = a->subToken.substr(0, 8) + a->subToken.substr(a->subToken.size() - 8);
    reply.body = crypto::base64(crypto::aes128EcbEncrypt(key, text));
    return reply;
  }
  if (cipher != "auto" && cipher != "required") {
    reply.body = text;
    return reply;
  }
  // With newer-key the rotation happens during the download, so the version header runs ahead of
  // the key the client fetched and it has to ask for the new one.
  if (v == "newer-key" || (a->key.expiresAt.is_number_integer() && a->key.expiresAt.get<int64_t>() <= s.now()))
    s.rotateKey(*a);
  // Encrypted and hashed like real text, so only the UTF-8 check can fail. The length is given
  // because these 14 bytes are data, not a C string.
  const std::string payload = v == "not-utf8" ? std::string("\xff\xfe\xfd invalid \xc3\x28", 14) : text;
  // Encrypts with a key that is stored nowhere, while the version header still names the account's
  // own.
  const std::string key = v == "wrong-key" ? newSubKey() : a->key.key;
  reply.body = crypto::base64(crypto::aes256CbcEncrypt(key, iv, payload));
  // The digest covers the text before encryption, cut to its first 16 hex digits, so a client can
  // check it only after decrypting.
  const std::string sha = crypto::sha256Hex(v == "wrong-digest" ? payload + "x" : payload).substr(0, 16);
  reply.headers.emplace_back("x-encrypted", v == "x-encrypted-yes" ? "yes" : "1");
  if (v == "sha-bad") reply.headers.emplace_back("x-content-sha", sha.substr(0, 15));
  else if (v != "sha-missing") reply.headers.emplace_back("x-content-sha", sha);
  // The cases are zero, a leading zero, one past the signed 32-bit range, and no header at all.
  if (v == "version-0") reply.headers.emplace_back("x-key-version", "0");
  else if (v == "version-01") reply.headers.emplace_back("x-key-version", "0" + std::to_string(a->key.version));
  else if (v == "version-big") reply.headers.emplace_back("x-key-version", "2147483648");
  else if (v != "version-missing") reply.headers.emplace_back("x-key-version", std::to_string(a->key.version));
  return reply;
}

Reply answerPayPage(State &s, const ApiRequest &r) {
  // The path must begin with /pay/, which is cut off by length without being checked here.
  const std::string tradeNo = r.raw.path.substr(std::string("/pay/").size());
  Order *o = s.order(tradeNo);
  if (o == nullptr || o->status == 2) return htmlReply(404, rootPage("订单不存在"));
  // Opening the page is the payment. The status test lets the page be reloaded without paying
  // again; a missing method counts as 0.
  if (o->status == 0) s.payOrder(*o, static_cast<int>(integerOf(r.q("method")).value_or(0)));
  return htmlReply(200, rootPage("支付成功"));
}

std::string imageEtag(const std::string &bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%llx", static_cast<unsigned long long>(bytes.size()));
  // Joins 32 digits of the hash to the size in hex, so 1024 bytes end in -400. The quotes belong
  // to the value, and answerFile compares them with If-Range.
  return "\"" + crypto::sha256Hex(bytes).substr(0, 32) + "-" + size + "\"";
}

Reply answerFile(const StaticFile &file, const ApiRequest &r) {
  Reply reply;
  // Set before the first return, so redirects and errors carry it as well.
  reply.rangesAsIs = true;
  reply.status = file.status;
  reply.contentType = file.contentType;
  if (file.status >= 300 && file.status < 400) {
    reply.headers.emplace_back("Location", file.location);
    return reply;
  }
  if (file.status != 200) {
    reply.body = file.body;
    return reply;
  }
  // Taken from the intact file before any byte is changed below, so a damaged body still carries
  // the tag of the good one.
  const std::string etag = file.etag == "auto" ? imageEtag(file.body) : file.etag;
  if (!etag.empty()) reply.headers.emplace_back("ETag", etag);
  std::string body = file.body;
  // Flips all bits of one byte and leaves the length alone, so only a look at the content shows
  // the damage. A position past the end does nothing.
  if (file.corruptAt.is_number_integer() && file.corruptAt.get<int64_t>() >= 0 &&
      static_cast<size_t>(file.corruptAt.get<int64_t>()) < body.size())
    body[static_cast<size_t>(file.corruptAt.get<int64_t>())] ^= static_cast<char>(0xff);
  if (file.ranges) {
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    // Matches a single range with a start. A suffix such as bytes=-500 or a list of ranges does
    // not match, and the whole body is sent.
    static const std::regex range(R"(^bytes=(\d+)-(\d*)$)");
    std::smatch m;
    const std::string header = r.header("range");
    const std::string ifRange = r.header("if-range");
    // When If-Range names another tag the file has changed, and the whole body is sent so that the
    // client does not join two versions.
    if (std::regex_match(header, m, range) && (!r.hasHeader("if-range") || ifRange == etag)) {
      const uint64_t size = body.size();
      const uint64_t start = std::stoull(m[1].str());
      // An open end means the last byte: bytes=100- of 1000 gives 100 to 999. For an empty body
      // size - 1 wraps around, but start >= size then gives 416.
      uint64_t end = m[2].length() > 0 ? std::stoull(m[2].str()) : size - 1;
      if (start >= size || end < start) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
      }
      end = std::min(end, size - 1);
      reply.status = 206;
      reply.headers.emplace_back(
          "Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
      // Both ends are included, hence the + 1: 0-99 is 100 bytes.
      body = body.substr(start, end - start + 1);
    }
  }
  reply.body = std::move(body);
  // The body stays whole and only the position is passed on. It counts from the start of what is
  // sent, so after a range request it is relative to the slice.
  if (file.cutAt.is_number_integer() && file.cutAt.get<int64_t>() >= 0) {
    reply.bodyCutAt = static_cast<size_t>(file.cutAt.get<int64_t>());
    reply.stallAtCut = file.stallAtCut;
  }
  return reply;
}

}  // namespace quillon::panel::detail
