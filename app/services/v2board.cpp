/*
 * Calls the panel's account, plan, order, payment, coupon and notice endpoints and turns loosely
 * typed JSON into records. GETs go through getObject and form POSTs through postRaw, which both
 * add the stored token; the version check goes to the gateway directly. Order lists share one
 * static state with a cache, a fetch in flight and a change counter, tied to the account epoch.
 * Creating, paying or cancelling an order runs markOrdersChanged, so a list asked for earlier does
 * not come back through the cache. A value that cannot be read becomes nullopt or a failure
 * result, with a log line in many cases.
 */
#include "services/v2board.h"

#include "airport_gateway.h"
#include "core/async.h"
#include "core/clock.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "net/portal_api.h"
#include "store.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon {

namespace {

constexpr Millis kLastPeriodWait{2000};

struct PeriodKey {
  const char *key;
  const char *label;
};
// The order here is the order in which Plan::fromJson appends prices. A period that is not in this
// table is left out of a plan's prices, and periodText shows it by its raw key.
constexpr PeriodKey kPeriods[] = {
    {"month_price", "月付"},      {"quarter_price", "季付"},      {"half_year_price", "半年付"}, {"year_price", "年付"},
    {"two_year_price", "两年付"}, {"three_year_price", "三年付"}, {"onetime_price", "一次性"}};

QString periodText(const QString &key) {
  for (const auto &p : kPeriods)
    if (key == QLatin1String(p.key)) return QString::fromUtf8(p.label);
  return key;
}

// The result points into `object`, so the parsed JSON must outlive it; callers keep it in a local
// for that reason. nullptr means the key is absent or `object` is no object, while a JSON null
// comes back as a valid pointer and has to be tested separately.
const Json *member(const Json &object, const char *key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

QString textOf(const Json *v) { return v && !v->is_null() ? text::jsonText(*v) : QString(); }
std::optional<qint64> intOf(const Json *v) { return v ? V2Board::_asInt(*v) : std::nullopt; }

QString typeName(const Json *v) {
  if (!v || v->is_null()) return QStringLiteral("null");
  if (v->is_object()) return QStringLiteral("object");
  if (v->is_array()) return QStringLiteral("list");
  if (v->is_string()) return QStringLiteral("text");
  if (v->is_boolean()) return QStringLiteral("boolean");
  if (v->is_number_integer()) return QStringLiteral("integer");
  return QStringLiteral("real");
}

// Spaces are kept out of the percent-encoding and become plus signs afterwards, as form encoding
// writes them. A literal plus is already %2B by then, so the two stay apart: "a b+c" gives
// "a+b%2Bc".
QString queryComponent(const QString &s) {
  return QString::fromLatin1(s.toUtf8().toPercentEncoding(" ")).replace(u' ', u'+');
}

// Accepts true, 1 and 1.0 but no text; CheckoutResult::fromJson tests for the text "true" itself.
bool isTrueOrOne(const Json *d) {
  return d && ((d->is_boolean() && d->get<bool>()) || (d->is_number_integer() && d->get<std::int64_t>() == 1) ||
               (d->is_number_float() && d->get<double>() == 1.0));
}

void logAmount(const QString &field, const QString &shown) {
  DiagLog::add(QStringLiteral("金额看不懂,当没读到") + (field.isEmpty() ? QString() : u'(' + field + u')') +
               QStringLiteral(": ") + shown);
}

// The bound of 9.0e18 lies below the qint64 maximum of about 9.22e18, so the cast cannot overflow.
// 1234.0 gives 1234, while 12.5, NaN and the infinities give nullopt.
std::optional<qint64> wholeOf(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return std::nullopt;
  return qint64(d);
}

QMap<QString, QString> auth() {
  return {};  // filled per call: the token is read from the store
}

QCoro::Task<QMap<QString, QString>> authHeaders() {
  QMap<QString, QString> h = auth();
  h.insert(QStringLiteral("Authorization"), co_await Store::getToken());
  co_return h;
}

// The unparsed body stays beside the object because neverSent and the log line need it when
// `object` is empty.
struct Raw {
  int status = 0;
  std::optional<Json> object;
  QString body;
};

// A refusing HTTP status is logged but the parsed object is still returned, so callers judge by
// the shape of "data" and not by the status.
QCoro::Task<std::optional<Json>> getObject(QString path, bool background = false) {
  const QMap<QString, QString> headers = co_await authHeaders();
  const PanelAnswer a =
      co_await AirportGateway::instance().request(path, headers, QStringLiteral("GET"), std::nullopt, background);
  // A long list (a hostile plan list) would hold the window while it is read.
  QCoro::Task<std::optional<Json>> reading = gateway::readObject(a.body);
  const std::optional<Json> object = co_await reading;
  if (a.status < 200 || a.status >= 300) {
    // The query is cut off before the path is logged, which keeps the trade number that
    // orderStatus puts there out of this part of the line.
    const QString shownPath = path.section(u'?', 0, 0);
    const QString message = object ? textOf(member(*object, "message")) : QString();
    DiagLog::add(QStringLiteral("接口 ") + shownPath + QStringLiteral(": HTTP=") + QString::number(a.status) +
                 (!message.isEmpty() ? QStringLiteral(" 后台说=") + message
                                     : QStringLiteral(" 正文头=") + V2Board::_head60(a.body)));
  }
  co_return object;
}

QCoro::Task<Raw> postRaw(QString path, std::vector<std::pair<QString, QString>> form) {
  QMap<QString, QString> headers = co_await authHeaders();
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
  QStringList parts;
  // An empty value is left out of the body altogether instead of being sent as "key="; createOrder
  // relies on this when there is no coupon code.
  for (const auto &[k, v] : form)
    if (!v.isEmpty()) parts.append(queryComponent(k) + u'=' + queryComponent(v));
  const PanelAnswer a =
      co_await AirportGateway::instance().request(path, headers, QStringLiteral("POST"), parts.join(u'&'));
  co_return Raw{a.status, text::parseObject(a.body), a.body};
}

// Each element through fromJson; none (and a log line) when one is not an object.
template <typename T>
std::optional<QList<T>> listOf(const Json &data, const char *what) {
  QList<T> out;
  // Gives up at the first bad element, since a shortened list would pass for the complete one and,
  // for orders, would be cached as such. `data` must already be known to be an array.
  for (const auto &e : data) {
    if (!e.is_object()) {
      DiagLog::add(QStringLiteral("接口 ") + QLatin1String(what) + QStringLiteral(": 列表里有一项不是对象,这次不用"));
      return std::nullopt;
    }
    out.append(T::fromJson(e));
  }
  return out;
}

// The cache and the fetch in flight belong to the account of their epoch: the
// next account never sees them.
struct OrdersState {
  std::optional<QList<Order>> cache;
  std::optional<qint64> at;  // monotonic ms
  Store::Epoch cacheEpoch = 0;
  std::optional<Future<std::optional<QList<Order>>>> inFlight;
  Store::Epoch flightEpoch = 0;
  // Number of the latest fetch. It lets an older fetch that ends late see that the inFlight slot
  // is no longer its own.
  quint64 flightId = 0;
  // Raised whenever this app changed the account's orders (made, paid or
  // cancelled one): a list asked for before that is the list from before it.
  quint64 changes = 0;
};

OrdersState &orders() {
  static OrdersState s;
  return s;
}

// The account's orders changed: nothing fetched before serves from now on,
// neither the cache nor a fetch still on its way.
void markOrdersChanged() {
  // Clearing inFlight only keeps new callers from joining: the running fetch goes on and those
  // already waiting still get its list, while the raised counter keeps that list out of the cache.
  // The signal comes last, so a listener that fetches at once finds the state already cleared.
  OrdersState &st = orders();
  st.cache.reset();
  st.at.reset();
  st.inFlight.reset();
  ++st.changes;
  V2Board::ordersChanged().raise();
}

QCoro::Task<std::optional<QList<Order>>> fetchOrdersRaw(Store::Epoch epoch) {
  // Must be read before the first co_await; read later, it would already include changes made
  // while the request was on its way, and the comparison below would miss them.
  const quint64 changes = orders().changes;
  const std::optional<Json> o = co_await getObject(PortalApi::orders());
  // The account can change while this coroutine is suspended, so the epoch is compared before the
  // answer is returned or stored.
  if (Store::accountEpoch() != epoch) {
    DiagLog::add(QStringLiteral("订单: 拉回来时已经退出登录 / 换了账号,这份不用"));
    co_return std::nullopt;
  }
  const Json *data = o ? member(*o, "data") : nullptr;
  if (!data || !data->is_array()) co_return std::nullopt;
  std::optional<QList<Order>> list = listOf<Order>(*data, "orders");
  if (!list) co_return std::nullopt;
  if (orders().changes != changes) {
    // Asked for before an order was made, paid or cancelled here: it would
    // hide that change for the cache's whole life.
    DiagLog::add(QStringLiteral("订单: 拉的途中订单有变(下单/付款/取消),这份旧清单不进缓存"));
    // Those waiting still receive this list; it is only denied to later callers.
    co_return list;
  }
  orders().cache = *list;
  orders().at = Clock::current().monotonicMs();
  orders().cacheEpoch = epoch;
  co_return list;
}

QCoro::Task<> runOrders(Promise<std::optional<QList<Order>>> promise, quint64 id, Store::Epoch epoch) {
  // The promise is settled on both paths, otherwise callers waiting on the shared future would
  // never resume. The slot is cleared only by the latest fetch: if a forced fetch 5 starts while 4
  // is on its way, the end of 4 leaves 5's slot alone.
  try {
    promise.setValue(co_await fetchOrdersRaw(epoch));
  } catch (...) {
    promise.setException(std::current_exception());
  }
  if (orders().flightId == id) orders().inFlight.reset();
}

// Takes the future by value, so the waiting coroutine holds its own copy when st.inFlight is reset
// in the meantime.
QCoro::Task<std::optional<QList<Order>>> awaitOrders(Future<std::optional<QList<Order>>> f) { co_return co_await f; }

}  // namespace

// ---- Records

std::optional<qint64> V2Board::_asInt(const Json &value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) {
    // Unsigned values above the qint64 range are clamped to its maximum; a plain cast would turn
    // them negative.
    if (value.is_number_unsigned())
      return qint64(std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<qint64>::max()));
    return value.get<std::int64_t>();
  }
  // Fractions are cut toward zero, so 3.9 gives 3. That is too loose for money, which is why
  // centsOrNull deals with reals before it comes here.
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return qint64(d);
  }
  const QString t = text::trimmed(text::jsonText(value));
  bool ok = false;
  qint64 v = 0;
  // Text may be hexadecimal: "0x1F" gives 31. A sign after the prefix is refused explicitly,
  // because toLongLong on its own would accept the "-5" of "0x-5".
  if (t.startsWith(u"0x") || t.startsWith(u"0X")) {
    v = t.mid(2).toLongLong(&ok, 16);
    if (t.mid(2).startsWith(u'-') || t.mid(2).startsWith(u'+')) ok = false;
  } else {
    v = t.toLongLong(&ok, 10);
  }
  return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Reads an amount in cents without rounding: anything that is not a whole number gives nullopt and
// a log line naming `field`. Null and blank text mean the amount was not given and are not logged.
std::optional<qint64> centsOrNull(const Json &value, const QString &field) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return V2Board::_asInt(value);
  if (value.is_number_float()) {
    if (auto w = wholeOf(value.get<double>())) return w;
    logAmount(field, QString::number(value.get<double>()));
    return std::nullopt;
  }
  const QString t = text::trimmed(text::jsonText(value));
  if (t.isEmpty()) return std::nullopt;
  // Integer text is settled here; what remains must match the decimal pattern and still be whole.
  // "1200.0" and "1.2e3" both give 1200, while "12.5" matches the pattern, is turned down by
  // wholeOf and is logged.
  if (auto i = V2Board::_asInt(Json(t.toStdString()))) return i;
  static const QRegularExpression decimal(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
  if (decimal.match(t).hasMatch()) {
    if (auto w = wholeOf(t.toDouble())) return w;
  }
  logAmount(field, u'"' + t + u'"');
  return std::nullopt;
}

QString yuanText(qint64 cents) {
  // A negative amount is no price or balance: unknown.
  if (cents < 0) return QStringLiteral("—");
  const auto a = quint64(cents);
  QString s = QStringLiteral("¥");
  s += QString::number(a / 100);
  // The remainder is padded to two digits: 1205 gives ¥12.05 and 1250 gives ¥12.50, while 1200 has
  // no remainder and stays ¥12.
  if (a % 100 != 0) s += u'.' + QStringLiteral("%1").arg(a % 100, 2, 10, QLatin1Char('0'));
  return s;
}

Plan Plan::fromJson(const Json &j) {
  Plan p;
  p.id = intOf(member(j, "id")).value_or(0);
  const Json *name = member(j, "name");
  p.name = name ? text::capped(text::jsonText(*name), kNameMaxChars) : QStringLiteral("套餐");
  p.content = textOf(member(j, "content"));
  p.transferEnable = intOf(member(j, "transfer_enable"));
  for (const auto &period : kPeriods) {
    if (const Json *v = member(j, period.key)) {
      const auto cents = centsOrNull(*v, QLatin1String(period.key));
      // A period whose price is null, unreadable, zero or negative is not offered, so a plan can
      // end up with no prices at all.
      if (cents && *cents > 0) p.prices.emplace_back(QLatin1String(period.key), *cents);
    }
  }
  p.resetTrafficMethod = intOf(member(j, "reset_traffic_method"));
  return p;
}

Order Order::fromJson(const Json &j) {
  Order o;
  o.tradeNo = textOf(member(j, "trade_no"));
  const Json *plan = member(j, "plan");
  const Json *planName = plan && plan->is_object() ? member(*plan, "name") : nullptr;
  o.planName = planName ? text::jsonText(*planName) : QStringLiteral("套餐");
  if (const Json *t = member(j, "total_amount")) o.totalAmount = centsOrNull(*t, QStringLiteral("total_amount"));
  o.status = intOf(member(j, "status")).value_or(0);
  o.period = textOf(member(j, "period"));
  o.createdAt = intOf(member(j, "created_at"));
  o.planId = intOf(member(j, "plan_id"));
  // The plan's id at the top level wins over the one in the nested plan. An order with neither
  // keeps planId empty, and pickLastPeriod then passes it over.
  if (!o.planId && plan && plan->is_object()) o.planId = intOf(member(*plan, "id"));
  return o;
}

QString Order::statusText() const {
  const auto l = L();
  // These numbers are the panel's. pendingOrders also relies on 0 and pickLastPeriod on 3, so a
  // change here has to be carried over there.
  switch (status) {
    case 0: return l->orderStatusPending();
    case 1: return l->orderStatusOpening();
    case 2: return l->orderStatusCanceled();
    case 3: return l->orderStatusDone();
    default: return l->orderStatusUnknown();
  }
}

UserInfo UserInfo::fromJson(const Json &j) {
  UserInfo u;
  u.email = textOf(member(j, "email"));
  if (const Json *b = member(j, "balance")) u.balance = centsOrNull(*b, QStringLiteral("balance"));
  u.planId = intOf(member(j, "plan_id"));
  return u;
}

Notice Notice::fromJson(const Json &j) {
  Notice n;
  n.title = text::capped(text::trimmed(textOf(member(j, "title"))), kTitleMaxChars);
  // The raw content is capped before htmlToPlainText runs its regular expressions over it, which
  // bounds their work; the plain text then gets its own cap. `content` keeps the markup and `text`
  // does not.
  const QString content = text::capped(textOf(member(j, "content")), kContentMaxChars);
  n.text = text::capped(htmlToPlainText(content), kTextMaxChars);
  n.content = text::trimmed(content);
  return n;
}

QString checkoutKindName(CheckoutKind kind) {
  switch (kind) {
    case CheckoutKind::paid: return QStringLiteral("paid");
    case CheckoutKind::url: return QStringLiteral("url");
    case CheckoutKind::scheme: return QStringLiteral("scheme");
    case CheckoutKind::qr: return QStringLiteral("qr");
    case CheckoutKind::failed: return QStringLiteral("failed");
  }
  return QStringLiteral("failed");
}

// Describes "data" for the log by type, key names and length. A text's first 12 characters are
// shown only when it is longer than that, so a short one is not written out whole: 40 characters
// give len=40 and a head of 12, while 8 characters give len=8 and an empty head.
QString CheckoutResult::_tail(const Json &answer) {
  const Json *d = member(answer, "data");
  QString kind;
  if (!d || d->is_null()) {
    kind = QStringLiteral("null");
  } else if (d->is_object()) {
    QStringList names;
    for (auto it = d->begin(); it != d->end(); ++it) names.append(QString::fromStdString(it.key()));
    kind = QStringLiteral("map(") + names.join(u',') + u')';
  } else {
    kind = typeName(d);
  }
  const QString t = d && d->is_string() ? QString::fromStdString(d->get<std::string>()) : QString();
  return QStringLiteral("data=") + kind + QStringLiteral(" len=") + QString::number(t.size()) +
         QStringLiteral(" head=") + (t.size() > 12 ? t.left(12) : QString());
}

// Decides in a fixed order: no readable answer, then paid, then something to open or show, then
// failed. With a readable answer the HTTP status matters only in the failed case, so a usable link
// counts even beside an error status.
CheckoutResult CheckoutResult::fromJson(const std::optional<Json> &answer, int status) {
  CheckoutResult r;
  // Nothing readable came back: no answer, or a page from whatever stands in
  // front of the panel. The payment may have gone through all the same.
  r.answerLost = !answer;
  if (!answer) {
    r.message = status < 500 ? QStringLiteral("网络不通,请稍后重试")
                             : QStringLiteral("这个支付方式暂时用不了(服务器故障 %1),请换一个试试").arg(status);
    return r;
  }
  // The fallback for a missing type must not be -1, because that value marks the order as paid
  // just below.
  r.type = intOf(member(*answer, "type")).value_or(-999);
  const QString message = text::trimmed(textOf(member(*answer, "message")));
  r.tail = _tail(*answer);
  const Json *d = member(*answer, "data");
  // Type -1 settles it whatever "data" holds. This test has to come before the link is read, or
  // the text "true" would end up as a QR payload.
  if (isTrueOrOne(d) || (d && d->is_string() && d->get<std::string>() == "true") || r.type == -1) {
    r.kind = CheckoutKind::paid;
    return r;
  }
  // Inside an object the payload can sit under several names, and the first one present is taken.
  // With none of them `d` becomes nullptr, the link stays empty and the result is failed.
  if (d && d->is_object()) {
    const Json *inner = nullptr;
    for (const char *k : {"url", "data", "qr", "qrcode", "pay_url"})
      if ((inner = member(*d, k))) break;
    d = inner;
  }
  const QString link = d && !d->is_null() ? text::trimmed(text::jsonText(*d)) : QString();
  // A bare false or 0 is a refusal; without this test its text could be taken for a QR payload.
  const bool falsy = d && ((d->is_boolean() && !d->get<bool>()) || (d->is_number() && d->get<double>() == 0.0));
  if (!link.isEmpty() && !falsy) {
    if (link.startsWith(u"http://") || link.startsWith(u"https://")) {
      r.kind = CheckoutKind::url;
      r.url = link;
    } else if (link.contains(u"://")) {
      r.kind = CheckoutKind::scheme;
      r.url = link;
    } else {
      r.kind = CheckoutKind::qr;
    }
    return r;
  }
  r.kind = CheckoutKind::failed;
  // From 500 up the app's own wording replaces the panel's message; below that the panel's message
  // is preferred when there is one.
  if (status >= 500) r.message = QStringLiteral("这个支付方式暂时故障了(服务器错误 %1),请换一个支付方式").arg(status);
  else r.message = message.isEmpty() ? QStringLiteral("这个支付方式没能创建支付,请换一个试试") : message;
  return r;
}

// ---- Calls

QString V2Board::_head60(const QString &t) {
  // Runs of whitespace, line breaks included, shrink to one space before the cut, so the head of
  // an HTML page fits on a single log line.
  QString s = text::trimmed(t);
  static const QRegularExpression space(QStringLiteral("\\s+"));
  s.replace(space, QStringLiteral(" "));
  return s.size() <= 60 ? s : s.left(60) + QStringLiteral("…");
}

QCoro::Task<std::optional<UserInfo>> V2Board::userInfo(bool background) {
  const std::optional<Json> o = co_await getObject(PortalApi::me(), background);
  const Json *data = o ? member(*o, "data") : nullptr;
  if (!data || !data->is_object()) co_return std::nullopt;
  co_return UserInfo::fromJson(*data);
}

QCoro::Task<std::optional<QList<Plan>>> V2Board::fetchPlansOrNull() {
  const std::optional<Json> o = co_await getObject(PortalApi::plans());
  const Json *data = o ? member(*o, "data") : nullptr;
  if (!data || !data->is_array()) co_return std::nullopt;
  co_return listOf<Plan>(*data, "plans");
}

QCoro::Task<std::optional<QList<Order>>> V2Board::fetchOrdersOrNull(bool force) {
  // Tries the fresh cache, then a fetch already on its way, then starts a new one. Nothing
  // suspends between those checks and the filling of the slot, so two callers on the same thread
  // cannot both find it empty.
  OrdersState &st = orders();
  const Store::Epoch epoch = Store::accountEpoch();
  // A forced call does not join the fetch in flight either, as that one may have been asked for
  // before the change the caller wants to see. Its own fetch then takes over the slot, and later
  // unforced callers join it.
  if (!force) {
    // The age comes from the monotonic clock, so setting the system time neither prolongs nor
    // shortens the cache's life.
    if (st.cache && st.at && st.cacheEpoch == epoch && Clock::current().monotonicMs() - *st.at < kOrdersCacheMs)
      co_return QList<Order>(*st.cache);
    if (st.inFlight && st.flightEpoch == epoch) {
      DiagLog::add(QStringLiteral("订单: 已有一次拉取在路上,合并等它(不重复拉)"));
      co_return co_await awaitOrders(*st.inFlight);
    }
  }
  Promise<std::optional<QList<Order>>> promise;
  const Future<std::optional<QList<Order>>> future = promise.future();
  const quint64 id = ++st.flightId;
  // The slot must be filled before spawn: runOrders clears it when it ends, and if it ended first,
  // filling the slot afterwards would leave a finished fetch there for others to join.
  st.inFlight = future;
  st.flightEpoch = epoch;
  spawn(runOrders(promise, id, epoch));
  // Waits on the local future, since runOrders may already have cleared st.inFlight.
  co_return co_await awaitOrders(future);
}

QCoro::Task<QList<Order>> V2Board::fetchOrders() {
  // Bypasses the cache and turns a failure into an empty list; a caller that must tell "no orders"
  // from "not known" needs fetchOrdersOrNull.
  std::optional<QList<Order>> list = co_await fetchOrdersOrNull(true);
  if (!list) co_return QList<Order>();
  co_return std::move(*list);
}

QCoro::Task<QList<Order>> V2Board::pendingOrders() {
  QList<Order> out;
  for (const Order &o : co_await fetchOrders())
    if (o.status == 0) out.append(o);
  co_return out;
}

QCoro::Task<std::optional<qint64>> V2Board::orderStatus(QString tradeNo) {
  const std::optional<Json> o =
      co_await getObject(PortalApi::orderStatus() + QStringLiteral("?trade_no=") + queryComponent(tradeNo));
  const Json *data = o ? member(*o, "data") : nullptr;
  // Stricter than _asInt about types: a boolean, null or a list gives nullopt, so an odd answer
  // does not pass for a status.
  auto read = [](const Json *v) -> std::optional<qint64> {
    if (!v) return std::nullopt;
    if (v->is_number()) return _asInt(*v);
    if (v->is_string()) return text::parseDecimal(text::trimmed(QString::fromStdString(v->get<std::string>())));
    return std::nullopt;
  };
  std::optional<qint64> status;
  // The status is either a member of "data" or "data" itself. "order_status" is looked at only
  // when "status" is absent.
  if (data && data->is_object()) {
    const Json *s = member(*data, "status");
    status = read(s ? s : member(*data, "order_status"));
  } else {
    status = read(data);
  }
  // A payment whose answer was lost can turn out paid later: a list fetched
  // meanwhile would still offer to pay it.
  if (status) {
    const OrdersState &st = orders();
    if (st.cache)
      for (const Order &cached : *st.cache)
        if (cached.tradeNo == tradeNo && cached.status != *status) {
          // Only a real difference drops the cache, such as 0 in the cache and 3 in the answer;
          // repeated queries with the same status leave it alone. The break is required, because
          // markOrdersChanged destroys the list this loop runs over.
          markOrdersChanged();
          break;
        }
  }
  co_return status;
}

QCoro::Task<QList<Json>> V2Board::paymentMethods() {
  const std::optional<Json> o = co_await getObject(PortalApi::paymentMethods());
  const Json *data = o ? member(*o, "data") : nullptr;
  QList<Json> out;
  if (data && data->is_array())
    for (const auto &e : *data) out.append(e);
  co_return out;
}

QCoro::Task<OrderCreation> V2Board::createOrder(qint64 planId, QString period, QString couponCode) {
  std::vector<std::pair<QString, QString>> form{{QStringLiteral("plan_id"), QString::number(planId)},
                                                {QStringLiteral("period"), period},
                                                {QStringLiteral("coupon_code"), couponCode}};
  const Raw r = co_await postRaw(PortalApi::orders(), std::move(form));
  const Json *data = r.object ? member(*r.object, "data") : nullptr;
  // A JSON null counts as absent, so the call ends as a refusal with the panel's message and the
  // order list is left as it was.
  if (data && data->is_null()) data = nullptr;
  const QString message = r.object ? textOf(member(*r.object, "message")) : QString();
  // Only the panel's own answer says no order was made; a page, or nothing,
  // after the request may have reached it says nothing of the kind.
  const bool lost = !r.object && !gateway::neverSent(PanelAnswer{r.status, r.body});
  DiagLog::add(QStringLiteral("下单: HTTP=%1 套餐=%2 周期=").arg(r.status).arg(planId) + period + u' ' +
               (data   ? QStringLiteral("成功")
                : lost ? QStringLiteral("不知道成没成")
                       : QStringLiteral("失败")) +
               (message.isEmpty() ? QString() : QStringLiteral(" 后台说=") + message) +
               (r.object ? QString() : QStringLiteral(" 正文头=") + _head60(r.body)));
  // The last field tells the caller that an order may exist although its number is unknown.
  // Marking the orders as changed makes the next list come from the panel, where such an order
  // would show up.
  if (lost) {
    markOrdersChanged();
    co_return OrderCreation{std::nullopt, QString(), true};
  }
  if (!data) co_return OrderCreation{std::nullopt, message, false};
  const Json *trade = data;
  // The trade number is "data" itself or a member of it under one of two spellings. With neither,
  // `trade` is nullptr and the receipt is handled below as having no usable number.
  if (data->is_object()) {
    trade = member(*data, "trade_no");
    if (!trade) trade = member(*data, "tradeNo");
  }
  // Only a text or an integer is a trade number: true, 1.5 or a list would be paid as one.
  std::optional<QString> tradeNo;
  if (trade && trade->is_string()) tradeNo = QString::fromStdString(trade->get<std::string>());
  if (trade && trade->is_number_integer()) tradeNo = text::jsonText(*trade);
  if (!tradeNo || tradeNo->isEmpty()) {
    // A success with nothing to read as its number may still have made one;
    // false or 0, or a refusing status, says none was made.
    const bool falsy = (data->is_boolean() && !data->get<bool>()) || (data->is_number() && data->get<double>() == 0.0);
    // Status 200 with an empty object gives true, as an order may have been made; 200 with false,
    // or 400 with an empty object, gives false.
    const bool saidMade = r.status >= 200 && r.status < 300 && !falsy;
    DiagLog::add(QStringLiteral("下单: 回执里没有可用的订单号"));
    if (saidMade) markOrdersChanged();
    co_return OrderCreation{std::nullopt, message, saidMade};
  }
  markOrdersChanged();
  co_return OrderCreation{tradeNo, QString(), false};
}

QCoro::Task<CheckoutResult> V2Board::checkout(QString tradeNo, QString method) {
  std::vector<std::pair<QString, QString>> form{{QStringLiteral("trade_no"), tradeNo},
                                                {QStringLiteral("method"), method}};
  const Raw r = co_await postRaw(PortalApi::checkout(), std::move(form));
  CheckoutResult result = CheckoutResult::fromJson(r.object, r.status);
  // It never left the app: nothing can have been paid.
  if (result.answerLost && gateway::neverSent(PanelAnswer{r.status, r.body})) result.answerLost = false;
  // Only the names of the answer's fields are listed here; how much of "data" itself is shown is
  // left to _tail.
  QString fields = QStringLiteral("(不是JSON)");
  if (r.object) {
    QStringList names;
    for (auto it = r.object->begin(); it != r.object->end(); ++it) names.append(QString::fromStdString(it.key()));
    fields = names.join(u',');
  }
  const QString message = r.object ? textOf(member(*r.object, "message")) : QString();
  DiagLog::add(QStringLiteral("支付: HTTP=%1 渠道=").arg(r.status) + method +
               QStringLiteral(" type=%1 判定=").arg(result.type) + checkoutKindName(result.kind) +
               QStringLiteral(" 字段=[") + fields + QStringLiteral("] ") + result.tail +
               (message.isEmpty() ? QString() : QStringLiteral(" 后台说=") + message) +
               (r.object ? QString() : QStringLiteral(" 正文头=") + _head60(r.body)));
  // Paid, or perhaps paid: the order (and a balance it was paid from) moved on.
  if (result.kind == CheckoutKind::paid || result.answerLost) markOrdersChanged();
  co_return result;
}

QString V2Board::_couponText(const Json &d) {
  const QString generic = QStringLiteral("优惠码可用,结算时自动减免");
  if (!d.is_object()) return generic;
  const QString name = textOf(member(d, "name"));
  const QString shown = name.isEmpty() ? QStringLiteral("优惠码") : name;
  const auto t = intOf(member(d, "type"));
  const auto v = intOf(member(d, "value"));
  // A type 1 value is an amount in cents: 500 reads as ¥5 off.
  if (t == 1 && v) return shown + QStringLiteral(":立减 ") + yuanText(*v);
  // A type 2 value is the percentage taken off, while the text names the tenths still to pay: 15
  // gives (100 - 15) / 10, shown as 8.5.
  if (t == 2 && v) return shown + u':' + QString::number(double(100 - *v) / 10.0, 'f', 1) + QStringLiteral(" 折");
  return name.isEmpty() ? generic : QStringLiteral("已使用优惠码:") + name;
}

QCoro::Task<std::pair<bool, QString>> V2Board::checkCoupon(QString code, qint64 planId, QString period) {
  std::vector<std::pair<QString, QString>> form{{QStringLiteral("code"), code},
                                                {QStringLiteral("plan_id"), QString::number(planId)}};
  const Raw r = co_await postRaw(PortalApi::checkCoupon(), std::move(form));
  const Json *d = r.object ? member(*r.object, "data") : nullptr;
  QString text = r.object ? text::trimmed(textOf(member(*r.object, "message"))) : QString();
  bool accepted = isTrueOrOne(d) || (d && d->is_object());
  // The form sends only the code and the plan, so the period is compared here, and a coupon the
  // panel accepted can still be turned down. A missing or empty limit_period means no restriction.
  if (d && d->is_object() && !period.isEmpty()) {
    const Json *limit = member(*d, "limit_period");
    if (limit && limit->is_array() && !limit->empty()) {
      QStringList allowed;
      for (const auto &e : *limit) {
        const QString v = text::jsonText(e);
        // Duplicates are dropped so that the refusal text names each period once.
        if (!allowed.contains(v)) allowed.append(v);
      }
      if (!allowed.contains(period)) {
        QStringList labels;
        for (const QString &a : allowed) labels.append(periodText(a));
        text = QStringLiteral("这个优惠码只能用于") + labels.join(QStringLiteral("、")) +
               QStringLiteral(",当前选的是") + periodText(period);
        accepted = false;
      }
    }
  }
  DiagLog::add(QStringLiteral("优惠码: HTTP=%1 判定=").arg(r.status) +
               (accepted ? QStringLiteral("可用") : QStringLiteral("不可用")) + QStringLiteral(" 返回=") + typeName(d) +
               (text.isEmpty() ? QString() : QStringLiteral(" 原因=") + text) +
               (r.object ? QString() : QStringLiteral(" 正文头=") + _head60(r.body)));
  if (!accepted) co_return std::pair<bool, QString>{false, text.isEmpty() ? QStringLiteral("这个优惠码用不了") : text};
  // `accepted` can only be true when `d` points to a value, so it may be dereferenced here.
  co_return std::pair<bool, QString>{true, _couponText(*d)};
}

QCoro::Task<bool> V2Board::cancelOrder(QString tradeNo) {
  std::vector<std::pair<QString, QString>> form{{QStringLiteral("trade_no"), tradeNo}};
  const Raw r = co_await postRaw(PortalApi::cancelOrder(), std::move(form));
  const Json *d = r.object ? member(*r.object, "data") : nullptr;
  // The HTTP status is logged but does not decide; "data" has to be true or 1.
  const bool done = isTrueOrOne(d);
  const QString message = r.object ? textOf(member(*r.object, "message")) : QString();
  DiagLog::add(QStringLiteral("取消订单: HTTP=%1 ").arg(r.status) +
               (done ? QStringLiteral("成功") : QStringLiteral("失败")) +
               (message.isEmpty() ? QString() : QStringLiteral(" 后台说=") + message));
  if (done) markOrdersChanged();
  co_return done;
}

QString V2Board::pickLastPeriod(const QList<Order> &list, qint64 planId) {
  // `best` points into `list`, which is not modified during the search, so the pointer stays valid
  // until the period is copied out.
  const Order *best = nullptr;
  for (const Order &o : list) {
    if (o.planId != planId || o.status != 3 || o.period.isEmpty()) continue;
    // A missing creation time counts as 0 and loses to a later dated order. The strict comparison
    // keeps the first of two equal times: with none, 100 and 100, the second entry wins.
    if (!best || o.createdAt.value_or(0) > best->createdAt.value_or(0)) best = &o;
  }
  return best ? best->period : QString();
}

QCoro::Task<QString> V2Board::lastPeriodOfPlan(qint64 planId) {
  try {
    // The outer optional comes from withTimeout and the inner one from the fetch; if either is
    // empty, the period is empty too. The unforced fetch lets a fresh cache answer without a
    // request.
    const auto got = co_await withTimeout(fetchOrdersOrNull(false), kLastPeriodWait);
    const QList<Order> list = got && *got ? **got : QList<Order>{};
    co_return pickLastPeriod(list, planId);
  } catch (const std::exception &) {
    co_return QString();
  }
}

QCoro::Task<QList<Notice>> V2Board::fetchNotices() {
  const std::optional<Json> o = co_await getObject(PortalApi::notices() + QStringLiteral("?current=1&pageSize=5"));
  const Json *data = o ? member(*o, "data") : nullptr;
  // "data" may be the list itself or a page object that holds the list under its own "data".
  if (data && data->is_object()) data = member(*data, "data");
  QList<Notice> out;
  if (!data || !data->is_array()) co_return out;
  for (const auto &e : *data) {
    // A bad element is skipped here, unlike in listOf, where it costs the whole list.
    if (!e.is_object()) continue;
    Notice n = Notice::fromJson(e);
    if (!n.title.isEmpty() || !n.text.isEmpty()) out.append(n);
  }
  co_return out;
}

QCoro::Task<std::pair<QString, QString>> V2Board::appVersion(QString token) {
  // The caller's token travels in the query instead of being read from the store, and this call
  // does not pass through getObject's failure log. Two empty strings mean that no version is
  // known.
  const std::optional<Json> o = co_await AirportGateway::instance().json(
      PortalApi::appVersion() + QStringLiteral("?token=") + queryComponent(token));
  const Json *data = o ? member(*o, "data") : nullptr;
  if (!data || !data->is_object()) co_return std::pair<QString, QString>{};
  co_return std::pair<QString, QString>{textOf(member(*data, "macos_version")),
                                        textOf(member(*data, "macos_download_url"))};
}

// The counters go back to 0 as well, so a fetch still running could share its number with a new
// one; let fetches end before resetting.
void V2Board::resetForTesting() { orders() = OrdersState{}; }

void OrdersChangedSignal::raise() { Q_EMIT changed(); }

OrdersChangedSignal &V2Board::ordersChanged() {
  // The object is not deleted, so it stays valid for listeners and for a late raise during program
  // exit.
  static auto *s = new OrdersChangedSignal();
  return *s;
}

// ---- Notices as plain text

QString htmlToPlainText(const QString &html) {
  if (html.isEmpty()) return QString();
  using RE = QRegularExpression;
  const auto ci = RE::CaseInsensitiveOption;
  static const RE script(QStringLiteral("<(script|style)[^>]*>.*?</\\1>"), ci | RE::DotMatchesEverythingOption);
  static const RE br(QStringLiteral("<br\\s*/?>"), ci);
  static const RE closing(QStringLiteral("</(p|div|li|h[1-6]|tr)\\s*>"), ci);
  static const RE li(QStringLiteral("<li[^>]*>"), ci);
  static const RE link(QStringLiteral("<(https?://[^<>\\s]+)>"), ci);
  static const RE tag(QStringLiteral("<[^>]+>"));
  static const RE numeric(QStringLiteral("&#(x?)([0-9a-fA-F]+);"));
  static const RE spaceBeforeNewline(QStringLiteral("[ \\t]+\\n"));
  static const RE manyNewlines(QStringLiteral("\\n{3,}"));
  QString s = html;
  // Goes first, while the tags still mark where a script or style ends; the general tag pass would
  // remove only the tags and leave the code behind as text.
  s.replace(script, QString());
  s.replace(br, QStringLiteral("\n"));
  s.replace(closing, QStringLiteral("\n"));
  s.replace(li, QStringLiteral("· "));
  // Unwraps an address written in angle brackets before the next pass, which would otherwise
  // delete it as a tag.
  s.replace(link, QStringLiteral("\\1"));
  s.replace(tag, QString());
  static const std::pair<const char16_t *, const char16_t *> entities[] = {
      {u"&nbsp;", u" "}, {u"&amp;", u"&"},  {u"&lt;", u"<"},    {u"&gt;", u">"},    {u"&quot;", u"\""},
      {u"&#39;", u"'"},  {u"&apos;", u"'"}, {u"&mdash;", u"—"}, {u"&hellip;", u"…"}};
  // Entities are decoded after the tags are gone, so "&lt;b&gt;" ends up as the visible text "<b>"
  // instead of being stripped.
  for (const auto &[from, to] : entities) s.replace(QString::fromUtf16(from), QString::fromUtf16(to));
  QString out;
  out.reserve(s.size());
  qsizetype last = 0;
  // Copies the text between matches and appends the decoded character after each; `last` marks the
  // end of what has been consumed, and the rest is added after the loop.
  for (auto it = numeric.globalMatch(s); it.hasNext();) {
    const auto m = it.next();
    out += QStringView(s).mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    bool ok = false;
    // The optional x selects the base: "&#65;" and "&#x41;" both give "A". A reference that does
    // not parse or names a control character other than line feed is dropped without replacement.
    const qlonglong v = m.captured(2).toLongLong(&ok, m.captured(1).isEmpty() ? 10 : 16);
    // Surrogates cannot stand alone in text: they go like any other bad value.
    if (ok && ((v >= 32 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) || v == 10)) {
      const char32_t c = char32_t(v);
      out += QString::fromUcs4(&c, 1);
    }
  }
  out += QStringView(s).mid(last);
  // Blanks before a line break go first, so that lines holding only blanks count as empty in the
  // next step: "a\n \n \nb" becomes "a\n\n\nb" and then "a\n\nb".
  out.replace(spaceBeforeNewline, QStringLiteral("\n"));
  out.replace(manyNewlines, QStringLiteral("\n\n"));
  return text::trimmed(out);
}

}  // namespace quillon
