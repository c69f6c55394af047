// The panel stand-in's model: accounts, shop, subscriptions, keys and
// settings. Plain records; Panel (panel.h) guards them with one lock and
// serves them. Every record converts to and from JSON with its member names,
// which is how the control endpoint reads and patches them.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillon::panel {

using json = nlohmann::json;

// The shop's period keys in their fixed order, with their length in months
// (0: one-time, no expiry).
const std::vector<std::pair<std::string, int>> &periods();
int periodMonths(const std::string &period);  // -1 for an unknown key

struct SiteSettings {
  bool signupOpen = true;
  bool emailCode = true;  // a sign-up needs an e-mail code
  bool inviteRequired = false;
  std::vector<std::string> emailSuffixes;  // allowed domains, as the panel lists them
  bool captcha = false;
  std::string description;
  std::string termsUrl;
  bool signupSignsIn = true;  // a sign-up answers a login token
};

struct PowSettings {
  bool required = true;        // sign-up and e-mail codes need a solved challenge
  int64_t maxnumber = 100000;  // a challenge hides a number in 0..maxnumber
  int64_t ttlSeconds = 300;    // how long a challenge is accepted
};

struct SubKey {
  std::string key;          // 32 characters of A-Z a-z 0-9 _ -
  int64_t version = 1;
  json expiresAt = nullptr;  // epoch seconds, or null
};

struct Account {
  int id = 0;
  std::string email;
  std::string password;
  std::vector<std::string> tokens;  // login tokens issued and not revoked
  json balance = 0;                 // cents, as the panel sends it (a test may make it "12.00")
  json planId = nullptr;            // null: no plan
  int64_t u = 0, d = 0;             // bytes up and down
  int64_t transferEnable = 0;       // bytes
  json expiredAt = nullptr;         // epoch seconds, or null for no expiry
  int deviceLimit = 3;
  int aliveIp = 0;
  std::string subToken;  // the subscription URL's token
  SubKey key;
  int64_t keyTtlSeconds = 0;        // a rotated key expires after this long (0: never)
  std::vector<std::string> links;   // the subscription's share links
  std::string subForm = "plain";    // plain | base64 | base64url | crlf
  std::string subCipher = "auto";   // auto | required | off | legacy
  int64_t createdAt = 0;
};

struct Plan {
  int id = 0;
  std::string name;
  std::string content;              // the description: a JSON feature list, HTML or text
  json transferEnable = nullptr;    // gigabytes
  json prices = json::object();     // period key -> cents (any JSON value: tests send "12.00", 9.5)
  json resetTrafficMethod = nullptr;
  bool sell = true;
};

struct Order {
  std::string tradeNo;
  std::string email;  // the owner
  int planId = 0;
  std::string period;
  int64_t totalAmount = 0;  // cents
  int status = 0;           // 0 unpaid, 1 opening, 2 cancelled, 3 completed
  int64_t createdAt = 0;
  std::string couponCode;
  json method = nullptr;  // id of the payment method that paid it
};

struct Coupon {
  std::string code;
  std::string name;
  int type = 1;       // 1: value is an amount in cents; 2: value is a percentage off
  int64_t value = 0;
  std::vector<std::string> limitPeriods;  // empty: every period
  std::vector<int> limitPlanIds;          // empty: every plan
};

// How a payment method answers a checkout: paid (at once, from the account's
// balance, which falls by the order's amount; an order above the balance is
// refused with "余额不足"), url (a payment
// page of this panel), pay_url (the same inside an object), scheme (a
// payment app's link), qr (a QR text), refuse (data false with `message`),
// error (502 with a page instead of JSON).
struct PayMethod {
  int id = 0;
  std::string name;
  std::string payment;  // the gateway's name as panels list it
  std::string kind = "url";
  std::string message;  // refuse: the panel's message
  std::string link;     // url, scheme, qr: used instead of the made-up one when set
  bool opening = false;  // a payment leaves the order opening (1) until it is completed by hand
};

struct Notice {
  int id = 0;
  std::string title;
  std::string content;  // HTML as the panel stores it
  int64_t createdAt = 0;
  bool show = true;
};

struct AppVersion {
  std::string macosVersion;  // "" offers nothing; a "!" marks a forced update
  std::string macosDownloadUrl;
};

// A file served as it is: brand mirrors, update images, anything a test puts
// there. Update images carry their ETag ("auto": the quoted first 32 hex
// digits of the SHA-256 and the size in hex) and answer byte ranges.
struct StaticFile {
  std::string body;
  std::string contentType = "application/octet-stream";
  std::string etag;                 // "auto", "" for none, or the header's value as written
  int status = 200;                 // 404 or 410 for a missing image; 30x with `location`
  std::string location;
  bool ranges = false;              // answer Range and If-Range
  json cutAt = nullptr;             // bytes of each answer's body before the connection closes
  bool stallAtCut = false;          // ... or stalls there until released
  json corruptAt = nullptr;         // offset of a byte served flipped (the ETag stays the original's)
  std::vector<std::string> bases;   // empty: every base
};

struct EmailCode {
  std::string code;
  std::string purpose;  // register | reset
  int64_t expiresAt = 0;
};

struct State {
  std::string prefix = "/api/web";  // the API prefix: one leading "/", no trailing one
  std::string subscribeBase;        // origin of subscribe_url; "" for the base the request came in on
  std::string subscribeStyle = "path";  // path: <origin>/s/<token>; query: <origin>/sub?token=<token>
  SiteSettings site;
  PowSettings pow;
  AppVersion app;
  std::vector<Account> accounts;
  std::vector<Plan> plans;
  std::vector<Order> orders;
  std::vector<Coupon> coupons;
  std::vector<PayMethod> methods;
  std::vector<Notice> notices;
  std::vector<std::string> inviteCodes;
  std::map<std::string, StaticFile> files;     // by path
  std::map<std::string, EmailCode> emailCodes;  // by e-mail, lower case
  int64_t clockOffset = 0;                      // seconds added to the real clock for expiries
  int nextAccountId = 1;
  int nextOrderSeq = 1;
  std::string powSecret;                 // signs challenges; never leaves the panel
  std::set<std::string> usedChallenges;  // spent challenge signatures

  int64_t now() const;  // epoch seconds of the panel's clock

  Account *account(const std::string &email);  // e-mail compared without letter case
  Account *accountByToken(const std::string &token);
  Account *accountBySubToken(const std::string &token);
  Plan *plan(int id);
  Order *order(const std::string &tradeNo);
  Coupon *coupon(const std::string &code);
  PayMethod *method(int id);

  // A new account with a subscription token and a key; no plan, no links.
  Account &addAccount(const std::string &email, const std::string &password);
  std::string issueToken(Account &account);
  void rotateKey(Account &account);
  // Marks the order completed and gives its owner the plan for the period.
  void completeOrder(Order &order);
  // A payment through `method`: completed, or opening when the method says so.
  void payOrder(Order &order, int method);
};

std::string lower(std::string s);
std::string newSubKey();  // 32 characters of A-Z a-z 0-9 _ -

void to_json(json &j, const SiteSettings &v);
void from_json(const json &j, SiteSettings &v);
void to_json(json &j, const PowSettings &v);
void from_json(const json &j, PowSettings &v);
void to_json(json &j, const SubKey &v);
void from_json(const json &j, SubKey &v);
void to_json(json &j, const Account &v);
void from_json(const json &j, Account &v);
void to_json(json &j, const Plan &v);
void from_json(const json &j, Plan &v);
void to_json(json &j, const Order &v);
void from_json(const json &j, Order &v);
void to_json(json &j, const Coupon &v);
void from_json(const json &j, Coupon &v);
void to_json(json &j, const PayMethod &v);
void from_json(const json &j, PayMethod &v);
void to_json(json &j, const Notice &v);
void from_json(const json &j, Notice &v);
void to_json(json &j, const AppVersion &v);
void from_json(const json &j, AppVersion &v);
void to_json(json &j, const StaticFile &v);
void from_json(const json &j, StaticFile &v);
void to_json(json &j, const EmailCode &v);
void from_json(const json &j, EmailCode &v);
// Everything but the files, the challenge secret and the spent challenges.
void to_json(json &j, const State &v);
void from_json(const json &j, State &v);

// The demonstration content: the demo account with a plan and a subscription
// of loopback nodes, three plans, coupons, payment methods and a notice.
inline constexpr const char *kDemoEmail = "demo@quillon.test";
inline constexpr const char *kDemoPassword = "quillon-demo";
void seedDemo(State &state);
// The demo subscription's share links: every scheme the app reads, each at a
// fixed port of 127.0.0.1, or at the given address and ports (in link order).
inline constexpr size_t kDemoNodeCount = 7;
std::vector<std::string> demoLinks();
std::vector<std::string> demoLinks(const std::array<int, kDemoNodeCount> &ports, const std::string &host);

}  // namespace quillon::panel
