// The single-flight refresh of the account session.
#include "airport_api.h"
#include "airport_gateway.h"
#include "core/async.h"
#include "core/clock.h"
#include "diag_log.h"
#include "net/portal_api.h"
#include "store.h"

#include <algorithm>
#include <vector>

namespace quillon {

// ---- SubscriptionRefresh

namespace {

using MaybeSession = std::optional<AirportSession>;
using MaybeJson = std::optional<Json>;

// Two layers of sharing live here: `running` holds a whole refresh (token, request, save,
// listeners), `pending` just its HTTP request. The ids let a finishing coroutine tell whether the
// slot is still its own before it empties it.
struct RefreshState {
  std::vector<std::pair<int, SubscriptionRefresh::Listener>> listeners;
  int nextListenerId = 1;
  std::optional<Future<MaybeSession>> running;
  bool runningBackground = false;
  quint64 runningId = 0;
  // start() raises this number, so a run that was given up and then overtaken by a newer one finds
  // a different value and drops its result.
  quint64 generation = 0;
  std::optional<Future<MaybeJson>> pending;
  QString pendingToken;
  bool pendingBackground = false;
  quint64 pendingId = 0;
};

RefreshState &refresh() {
  static RefreshState s;
  return s;
}

QCoro::Task<> pipeAnswer(QString token, bool background, Promise<MaybeJson> promise, quint64 id) {
  MaybeJson answer;
  try {
    QMap<QString, QString> headers;
    headers.insert(QStringLiteral("Authorization"), token);
    answer = co_await AirportGateway::instance().json(PortalApi::subscription(), headers, background);
    promise.setValue(answer);
  } catch (const Cancelled &) {
    promise.cancel();
  } catch (...) {
    promise.setException(std::current_exception());
  }
  RefreshState &st = refresh();
  // A later request may have taken the slot. If background request 1 is in flight and a foreground
  // caller fires request 2, pendingId is 2 when 1 ends, and the slot must stay for 2.
  if (st.pendingId == id) {
    st.pending.reset();
    st.pendingToken.clear();
  }
}

// The GET, shared by runs with the same token; a foreground caller never
// joins a background request.
Future<MaybeJson> fire(bool background, const QString &token) {
  RefreshState &st = refresh();
  if (st.pending && st.pendingToken == token && (background || !st.pendingBackground)) return *st.pending;
  Promise<MaybeJson> promise;
  Future<MaybeJson> future = promise.future();
  // A request displaced here still runs and answers those already waiting on its future; it merely
  // can't be joined any more.
  const quint64 id = ++st.pendingId;
  st.pending = future;
  st.pendingToken = token;
  st.pendingBackground = background;
  // The slot is filled before the spawn, so that a request which ends at once can still clear it;
  // filled afterwards, it could keep a finished future.
  spawn(pipeAnswer(token, background, promise, id));
  return future;
}

QCoro::Task<MaybeJson> awaitFuture(Future<MaybeJson> f) { co_return co_await f; }

QCoro::Task<MaybeSession> run(bool background, quint64 generation) {
  RefreshState &st = refresh();
  try {
    // Taken before the first co_await, so an account change during the token read is noticed as
    // well.
    const Store::Epoch epoch = Store::accountEpoch();
    const QString token = co_await Store::getToken();
    if (token.isEmpty()) co_return std::nullopt;
    // The outer optional is withTimeout's, the inner one the request's own; both must hold a
    // value.
    const std::optional<MaybeJson> answer =
        co_await withTimeout(awaitFuture(fire(background, token)), Millis(SubscriptionRefresh::kAnswerLimitMs));
    if (!answer || !*answer) {
      DiagLog::add(QStringLiteral("刷新订阅: 服务器没答话"));
      co_return std::nullopt;
    }
    std::optional<QString> keepUrl, keepName;
    if (const MaybeJson stored = co_await Store::getSession()) {
      const AirportSession old = AirportSession::fromJson(*stored);
      keepUrl = old.subscribeUrl;
      keepName = old.planName;
    }
    const MaybeSession session = AirportSession::fromSubscribeApi(**answer, keepUrl, keepName);
    if (!session) {
      DiagLog::add(QStringLiteral("刷新订阅: 返回体里没有可用数据(可能是登录过期),这次不更新"));
      co_return std::nullopt;
    }
    // This last read suspends, so it comes before the checks: nothing is awaited between them and
    // the call to saveSession().
    const QString tokenNow = co_await Store::getToken();
    if (st.generation != generation) {
      DiagLog::add(QStringLiteral("刷新订阅: 这一轮已被放弃(超时兜底),结果丢弃不落盘"));
      co_return std::nullopt;
    }
    if (tokenNow.isEmpty() || tokenNow != token || epoch != Store::accountEpoch()) {
      DiagLog::add(QStringLiteral("刷新订阅: 拿到数据时账号已经变了,丢弃"));
      co_return std::nullopt;
    }
    co_await Store::saveSession(session->toJson(), epoch);
    // The save suspended too, so both conditions are tested again before listeners hear of the
    // session.
    if (st.generation != generation || epoch != Store::accountEpoch()) co_return std::nullopt;
    DiagLog::add(QStringLiteral("刷新订阅: 已更新(已用 ") + formatGbCompact(session->used) + QStringLiteral("/共 ") +
                 formatGbCompact(session->total) + u')');
    // A copy, because a listener may add or remove listeners while it is called. One removed
    // during the loop is still called this round.
    const auto listeners = st.listeners;
    for (const auto &entry : listeners) {
      try {
        entry.second(*session);
      } catch (const std::exception &) {
      }
    }
    co_return session;
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("刷新订阅失败:") + QString::fromUtf8(e.what()));
    co_return std::nullopt;
  }
}

// Turns each outcome of run(), a timeout or an exception included, into a value, so waiters get
// nullopt instead of an error.
QCoro::Task<> limitRun(bool background, quint64 generation, Promise<MaybeSession> promise, quint64 id) {
  MaybeSession result;
  try {
    const auto limited = co_await withTimeout(run(background, generation), Millis(SubscriptionRefresh::kRunLimitMs));
    if (limited) result = *limited;
  } catch (const Cancelled &) {
  } catch (...) {
  }
  RefreshState &st = refresh();
  // Emptied before the promise is answered: a foreground waiter in now() may call start() again,
  // which would otherwise hand it this same finished future.
  if (st.runningId == id) st.running.reset();
  promise.setValue(result);
}

Future<MaybeSession> start(bool background) {
  RefreshState &st = refresh();
  if (st.running) return *st.running;
  st.runningBackground = background;
  const quint64 generation = ++st.generation;
  Promise<MaybeSession> promise;
  Future<MaybeSession> future = promise.future();
  const quint64 id = ++st.runningId;
  st.running = future;
  spawn(limitRun(background, generation, promise, id));
  return future;
}

}  // namespace

QCoro::Task<std::optional<AirportSession>> SubscriptionRefresh::now(bool background) {
  RefreshState &st = refresh();
  if (!st.running) co_return co_await start(background);
  // Read before waiting, since a newer start() can overwrite the flag meanwhile.
  const bool joinedBackground = st.runningBackground;
  const Future<MaybeSession> joined = *st.running;
  MaybeSession result = co_await joined;
  // A foreground caller that joined a failed background run gets one more try. If several do, the
  // first starts the run and the others join it through start().
  if (!result && !background && joinedBackground) co_return co_await start(false);
  co_return result;
}

int SubscriptionRefresh::addListener(Listener listener) {
  RefreshState &st = refresh();
  const int id = st.nextListenerId++;
  st.listeners.emplace_back(id, std::move(listener));
  return id;
}

void SubscriptionRefresh::removeListener(int id) {
  auto &l = refresh().listeners;
  const auto it = std::find_if(l.begin(), l.end(), [id](const auto &e) { return e.first == id; });
  if (it != l.end()) l.erase(it);
}

bool SubscriptionRefresh::isRunningForTesting() { return refresh().running.has_value(); }

// Assigns into the same static object, so references to it stay valid.
void SubscriptionRefresh::resetForTesting() { refresh() = RefreshState{}; }

}  // namespace quillon
