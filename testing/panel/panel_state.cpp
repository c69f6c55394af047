/*
 * Implements the panel model's behaviour: lookups, account and key creation, paying for orders,
 * and the JSON form of each record. The lookups scan State's vectors and return pointers into
 * them, null when nothing matches, so a pointer holds only until its vector grows or is replaced.
 * A payment enters at payOrder, which either parks the order as opening or passes it to
 * completeOrder, which writes plan, traffic and expiry into the owner's account. Times come from
 * State::now(), so clockOffset moves them together. Nothing here takes a lock.
 */
#include "panel_state.h"

#include "panel_crypto.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quillon::panel {

const std::vector<std::pair<std::string, int>> &periods() {
  static const std::vector<std::pair<std::string, int>> list = {
      {"month_price", 1},     {"quarter_price", 3},     {"half_year_price", 6}, {"year_price", 12},
      {"two_year_price", 24}, {"three_year_price", 36}, {"onetime_price", 0}};
  return list;
}

int periodMonths(const std::string &period) {
  for (const auto &[key, months] : periods())
    if (key == period) return months;
  return -1;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string newSubKey() {
  return crypto::randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 32);
}

int64_t State::now() const {
  const auto real =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return real.count() + clockOffset;
}

// Both sides are lowered for the comparison because addAccount stores the address as typed. The
// first match wins.
Account *State::account(const std::string &email) {
  const std::string want = lower(email);
  for (Account &a : accounts)
    if (lower(a.email) == want) return &a;
  return nullptr;
}

Account *State::accountByToken(const std::string &token) {
  if (token.empty()) return nullptr;
  for (Account &a : accounts)
    if (std::find(a.tokens.begin(), a.tokens.end(), token) != a.tokens.end()) return &a;
  return nullptr;
}

Account *State::accountBySubToken(const std::string &token) {
  // An account read from JSON may have an empty subToken; without this check an empty token would
  // match it.
  if (token.empty()) return nullptr;
  for (Account &a : accounts)
    if (a.subToken == token) return &a;
  return nullptr;
}

Plan *State::plan(int id) {
  for (Plan &p : plans)
    if (p.id == id) return &p;
  return nullptr;
}

Order *State::order(const std::string &tradeNo) {
  for (Order &o : orders)
    if (o.tradeNo == tradeNo) return &o;
  return nullptr;
}

Coupon *State::coupon(const std::string &code) {
  for (Coupon &c : coupons)
    if (c.code == code) return &c;
  return nullptr;
}

PayMethod *State::method(int id) {
  for (PayMethod &m : methods)
    if (m.id == id) return &m;
  return nullptr;
}

// Does not look for an existing account with this e-mail; that is up to the caller. The returned
// reference points into the vector, so another addAccount can invalidate it.
Account &State::addAccount(const std::string &email, const std::string &password) {
  Account a;
  a.id = nextAccountId++;
  a.email = email;
  a.password = password;
  a.subToken = crypto::randomAlnum(32);
  a.key.key = newSubKey();
  a.key.version = 1;
  a.createdAt = now();
  accounts.push_back(a);
  return accounts.back();
}

std::string State::issueToken(Account &account) {
  std::string token = crypto::randomAlnum(40);
  // Earlier tokens stay in the list, so an account can hold several valid logins at once.
  account.tokens.push_back(token);
  return token;
}

void State::rotateKey(Account &account) {
  account.key.key = newSubKey();
  account.key.version += 1;
  // With keyTtlSeconds 60 and a clock of 1000 the new key expires at 1060; with 0 it gets null.
  account.key.expiresAt = account.keyTtlSeconds > 0 ? json(now() + account.keyTtlSeconds) : json(nullptr);
}

// Call once per order: the status is not checked, so a second call for a timed period adds the
// time again. The status is set even when the owner or plan cannot be found.
void State::completeOrder(Order &order) {
  order.status = 3;
  Account *owner = account(order.email);
  const Plan *p = plan(order.planId);
  if (owner == nullptr || p == nullptr) return;
  // Must be worked out before planId is overwritten below, as both the traffic reset and the
  // expiry depend on it.
  const bool samePlan = owner->planId.is_number_integer() && owner->planId.get<int>() == p->id;
  if (!samePlan) owner->u = owner->d = 0;
  owner->planId = p->id;
  // Converts units of 1024^3 bytes: 10 becomes 10737418240. A plan without a number here leaves
  // the account's allowance as it was.
  if (p->transferEnable.is_number()) owner->transferEnable = p->transferEnable.get<int64_t>() * 1073741824LL;
  const int months = periodMonths(order.period);
  // Covers the one-time period (0) and an unknown key (-1).
  if (months <= 0) {
    owner->expiredAt = nullptr;
    return;
  }
  int64_t from = now();
  // Renewing the same plan early adds to the time left; a lapsed expiry, or a different plan,
  // counts from now.
  if (samePlan && owner->expiredAt.is_number_integer()) from = std::max(from, owner->expiredAt.get<int64_t>());
  // A month is a flat 30 days, so quarter_price adds 3 * 30 * 86400 = 7776000 seconds.
  owner->expiredAt = from + int64_t{months} * 30 * 86400;
}

void State::payOrder(Order &order, int methodId) {
  order.method = methodId;
  const PayMethod *m = method(methodId);
  // An unknown method id completes the order at once, like a method without opening.
  if (m != nullptr && m->opening) order.status = 1;
  else completeOrder(order);
}

// JSON forms: member names as written in the records; a missing member keeps
// the record's default, so a patch can name only what it changes.
#define PANEL_JSON(Type, ...)                                                               \
  void to_json(json &j, const Type &v) {                                                    \
    const Type &nlohmann_json_t = v;                                                        \
    json &nlohmann_json_j = j;                                                              \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))                \
  }                                                                                         \
  void from_json(const json &j, Type &v) {                                                  \
    Type &nlohmann_json_t = v;                                                              \
    const json &nlohmann_json_j = j;                                                        \
    const Type nlohmann_json_default_obj{};                                                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_FROM_WITH_DEFAULT, __VA_ARGS__)) \
  }

// A field not listed here is neither written nor read. Reading into an existing record resets
// members absent from the JSON to a new record's defaults, not to their current values, so a
// partial change has to be merged into the full JSON form first.
PANEL_JSON(SiteSettings, signupOpen, emailCode, inviteRequired, emailSuffixes, captcha, description, termsUrl,
           signupSignsIn)
PANEL_JSON(PowSettings, required, maxnumber, ttlSeconds)
PANEL_JSON(SubKey, key, version, expiresAt)
PANEL_JSON(Account, id, email, password, tokens, balance, planId, u, d, transferEnable, expiredAt, deviceLimit, aliveIp,
           subToken, key, keyTtlSeconds, links, subForm, subCipher, createdAt)
PANEL_JSON(Plan, id, name, content, transferEnable, prices, resetTrafficMethod, sell)
PANEL_JSON(Order, tradeNo, email, planId, period, totalAmount, status, createdAt, couponCode, method)
PANEL_JSON(Coupon, code, name, type, value, limitPeriods, limitPlanIds)
PANEL_JSON(PayMethod, id, name, payment, kind, message, link, opening)
PANEL_JSON(Notice, id, title, content, createdAt, show)
PANEL_JSON(AppVersion, macosVersion, macosDownloadUrl)
PANEL_JSON(StaticFile, body, contentType, etag, status, location, ranges, cutAt, stallAtCut, corruptAt, bases)
PANEL_JSON(EmailCode, code, purpose, expiresAt)
PANEL_JSON(State, prefix, subscribeBase, subscribeStyle, site, pow, app, accounts, plans, orders, coupons, methods,
           notices, inviteCodes, emailCodes, clockOffset, nextAccountId, nextOrderSeq)

#undef PANEL_JSON

}  // namespace quillon::panel
