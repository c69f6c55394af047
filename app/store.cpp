#include "store.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "node_list_facts.h"
#include "services/secret_store.h"
#include "services/secure_box.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QRandomGenerator>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <utility>

namespace quillon {

// ---- Backends

PrefsBackend::~PrefsBackend() = default;

QCoro::Task<> PrefsBackend::reload() { co_return; }

QCoro::Task<> PrefsBackend::apply(QList<PrefsChange> changes) {
  for (PrefsChange &c : changes) {
    if (c.value) {
      co_await setValue(std::move(c.key), std::move(*c.value));
    } else {
      co_await remove(std::move(c.key));
    }
  }
}

// ---- Writes on their way

namespace {

// The writes asked of the store, in the order asked. Each holds its place
// from the call until it has landed, failed or given up, and reaches the
// backend only once every place before it is gone: the file follows the
// order of the calls while their slow stages (building and sealing a text,
// the keychain) run ahead. Writes asked of the backend itself (the log's
// copy, the update's keys) are counted as well: the end waits for all.
class WriteLine {
 public:
  struct Place {
    quint64 number = 0;
    bool atTurn = false;  // past its slow stages: waiting for its turn, or writing
    bool givenUp = false;
    std::optional<Promise<bool>> waiting;
  };

  std::shared_ptr<Place> enter() {
    auto place = std::make_shared<Place>();
    place->number = ++numbers_;
    places_.emplace(place->number, place);
    return place;
  }

  void leave(const Place &place) {
    const auto it = places_.find(place.number);
    if (it == places_.end()) return;
    const bool first = it == places_.begin();
    places_.erase(it);
    if (first) wakeFirstLater();
    tellIfSettled();
  }

  // True once every place before this one is gone; false when it was given up.
  QCoro::Task<bool> turn(std::shared_ptr<Place> place) {
    place->atTurn = true;
    if (place->givenUp) co_return false;
    if (places_.begin()->first == place->number) co_return true;
    Promise<bool> promise;
    Future<bool> future = promise.future();
    place->waiting = promise;
    co_return co_await future;
  }

  void backendStarted() { ++backendWrites_; }
  void backendDone() {
    --backendWrites_;
    tellIfSettled();
  }

  int onTheirWay() const { return static_cast<int>(places_.size()) + backendWrites_; }

  // The writes still in a slow stage give up their places (the end).
  void giveUpSlow() {
    for (auto it = places_.begin(); it != places_.end();) {
      if (it->second->atTurn) {
        ++it;
        continue;
      }
      it->second->givenUp = true;
      it = places_.erase(it);
    }
    wakeFirstLater();
    tellIfSettled();
  }

  // Every place given up (tests); the waiting ones learn it on a later turn.
  void clear() {
    for (auto &[number, place] : places_) {
      place->givenUp = true;
      if (place->waiting) {
        Promise<bool> promise = *std::exchange(place->waiting, std::nullopt);
        detail::postToEventLoop([promise] { promise.setValue(false); });
      }
    }
    places_.clear();
  }

  // Turns the event loop, user input held back, until nothing is on its way
  // or `most` has passed.
  void turnLoop(Millis most) {
    if (onTheirWay() == 0 || most <= Millis(0)) return;
    QEventLoop loop;
    loops_.append(&loop);
    Timer::singleShot(most, &loop, [&loop] { loop.quit(); });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    loops_.removeOne(&loop);
  }

 private:
  // Not inside the leaving write's own unwinding.
  void wakeFirstLater() {
    detail::postToEventLoop([this] {
      if (places_.empty() || !places_.begin()->second->waiting) return;
      const std::shared_ptr<Place> first = places_.begin()->second;
      const Promise<bool> promise = *std::exchange(first->waiting, std::nullopt);
      promise.setValue(true);
    });
  }

  void tellIfSettled() {
    if (onTheirWay() > 0) return;
    for (QEventLoop *loop : loops_) loop->quit();
  }

  quint64 numbers_ = 0;
  std::map<quint64, std::shared_ptr<Place>> places_;
  int backendWrites_ = 0;
  QList<QEventLoop *> loops_;  // the end's loops, innermost last
};

// Never destroyed: a write left waiting at the process's exit finds it there.
WriteLine &writeLine() {
  static auto *line = new WriteLine;
  return *line;
}

// A store write's place in the line, from its call to its end.
class LinePlace {
 public:
  LinePlace() : place_(writeLine().enter()) {}
  ~LinePlace() { writeLine().leave(*place_); }
  LinePlace(const LinePlace &) = delete;
  LinePlace &operator=(const LinePlace &) = delete;
  // Waits until the writes asked before this one are done; false when this
  // one was given up.
  QCoro::Task<bool> turn() const { return writeLine().turn(place_); }

 private:
  std::shared_ptr<WriteLine::Place> place_;
};

// A backend write on its way.
struct BackendWrite {
  BackendWrite() { writeLine().backendStarted(); }
  ~BackendWrite() { writeLine().backendDone(); }
  BackendWrite(const BackendWrite &) = delete;
  BackendWrite &operator=(const BackendWrite &) = delete;
};

}  // namespace

SettingsPrefs::SettingsPrefs()
    : open_([org = kOrganisation.toString(), app = kApplication.toString()] {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, org, app);
      }),
      settings_(open_()) {}

SettingsPrefs::SettingsPrefs(const QString &iniPath)
    : open_([iniPath] { return std::make_unique<QSettings>(iniPath, QSettings::IniFormat); }), settings_(open_()) {}

SettingsPrefs::~SettingsPrefs() = default;

QString SettingsPrefs::fileName() const { return settings_->fileName(); }

namespace {

// What one QSettings holds: every key with its value.
QHash<QString, QVariant> contentsOf(QSettings &settings) {
  QHash<QString, QVariant> out;
  for (const QString &k : settings.allKeys()) out.insert(k, settings.value(k));
  return out;
}

// A read of the file as it is on disk (another process may have written it).
struct FileRead {
  QHash<QString, QVariant> values;
  bool ok = true;
};

}  // namespace

void SettingsPrefs::load() {
  if (loaded_) return;
  loaded_ = true;
  values_ = contentsOf(*settings_);
}

QCoro::Task<> SettingsPrefs::ready() {
  load();
  co_return;
}

// Re-reads the file, which another process may have changed: the keys this
// store wrote since it asked keep what it wrote.
QCoro::Task<> SettingsPrefs::reload() {
  load();
  const quint64 asked = writes_;
  auto open = open_;
  QCoro::Task<FileRead> reading = offLoop([open] {
    const std::unique_ptr<QSettings> s = open();
    s->sync();
    return FileRead{contentsOf(*s), s->status() == QSettings::NoError};
  });
  const FileRead read = co_await reading;
  if (!read.ok) throw PrefsError("preference store could not be read: " + fileName().toStdString());
  const auto untouched = [&](const QString &k) { return lastWrite_.value(k, 0) <= asked; };
  for (auto it = values_.begin(); it != values_.end();) {
    if (untouched(it.key()) && !read.values.contains(it.key())) it = values_.erase(it);
    else ++it;
  }
  for (auto it = read.values.cbegin(); it != read.values.cend(); ++it)
    if (untouched(it.key())) values_.insert(it.key(), it.value());
}

QCoro::Task<QVariant> SettingsPrefs::value(QString key) {
  load();
  co_return values_.value(key);
}

QCoro::Task<> SettingsPrefs::apply(QList<PrefsChange> changes) {
  const BackendWrite onItsWay;
  load();
  for (const PrefsChange &c : changes) {
    lastWrite_.insert(c.key, ++writes_);
    if (c.value) values_.insert(c.key, *c.value);
    else values_.remove(c.key);
  }
  // The file is written on the background worker, in the order asked: a
  // store holding a long node list takes more than a frame to write. One
  // sync: QSettings writes a temporary file and renames it over the old.
  auto open = open_;
  QCoro::Task<bool> writing = offLoop([open, changes] {
    const std::unique_ptr<QSettings> s = open();
    for (const PrefsChange &c : changes) {
      if (c.value) s->setValue(c.key, *c.value);
      else s->remove(c.key);
    }
    s->sync();
    return s->status() == QSettings::NoError;
  });
  const bool ok = co_await writing;
  if (!ok) throw PrefsError("preference store could not be written: " + fileName().toStdString());
}

QCoro::Task<> SettingsPrefs::setValue(QString key, QVariant value) {
  QList<PrefsChange> one{PrefsChange{std::move(key), std::move(value)}};
  co_await apply(std::move(one));
}

QCoro::Task<> SettingsPrefs::remove(QString key) {
  QList<PrefsChange> one{PrefsChange{std::move(key), std::nullopt}};
  co_await apply(std::move(one));
}

namespace {

struct StoreState {
  std::shared_ptr<PrefsBackend> backend;
  Store::Epoch epoch = 0;
  quint64 paletteCounter = 0;
  Store::ForgetHook forgetSubscriptionKey;
  // Node lists asked to be saved: a later one wins.
  Generation nodeSaves;
  // Sign-ins and logouts: a later one wins over a sign-in still on its way.
  Generation logins;
};

StoreState &storeState() {
  static StoreState s;
  return s;
}

}  // namespace

std::shared_ptr<PrefsBackend> Store::backend() {
  StoreState &s = storeState();
  if (!s.backend) s.backend = std::make_shared<SettingsPrefs>();
  return s.backend;
}

void Store::setBackend(std::shared_ptr<PrefsBackend> backend) { storeState().backend = std::move(backend); }

// ---- Reading and writing plain values

namespace {

QString key(QStringView k) { return k.toString(); }

// Obtains the preference store; the backend is held across the caller's waits.
QCoro::Task<std::shared_ptr<PrefsBackend>> obtain() {
  std::shared_ptr<PrefsBackend> backend = Store::backend();
  co_await backend->ready();
  co_return backend;
}

QCoro::Task<QString> readText(QStringView k, QString fallback = {}) {
  const QString name = key(k);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QVariant v = co_await b->value(name);
  if (!v.isValid() || v.isNull()) co_return fallback;
  co_return v.toString();
}

// The platform file keeps integers as text; anything that is not a whole
// number counts as absent.
std::optional<qint64> toInteger(const QVariant &v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::QString:
    case QMetaType::QByteArray: {
      bool ok = false;
      const qint64 n = v.toString().trimmed().toLongLong(&ok);
      if (ok) return n;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

QCoro::Task<std::optional<qint64>> readInteger(QStringView k) {
  const QString name = key(k);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  co_return toInteger(co_await b->value(name));
}

QCoro::Task<bool> readBool(QStringView k, bool fallback) {
  const QString name = key(k);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QVariant v = co_await b->value(name);
  if (!v.isValid() || v.isNull()) co_return fallback;
  if (v.typeId() == QMetaType::Bool) co_return v.toBool();
  const QString t = v.toString().trimmed().toLower();
  if (t == u"true" || t == u"1") co_return true;
  if (t == u"false" || t == u"0") co_return false;
  co_return fallback;
}

// One plain value, in its place among the store's writes.
QCoro::Task<> writeValue(QStringView k, QVariant value) {
  const LinePlace place;
  const QString name = key(k);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!co_await place.turn()) co_return;
  co_await b->setValue(name, std::move(value));
}

QString jsonToText(const Json &v) { return QString::fromStdString(text::dumpCompact(v)); }

bool epochCurrent(Store::Epoch e) { return e == storeState().epoch; }

}  // namespace

Store::Epoch Store::accountEpoch() { return storeState().epoch; }

// ---- Sealed values

QCoro::Task<> Store::_setSecure(QString k, QString value, std::optional<Epoch> accountEpoch) {
  // A long value is sealed off the event loop and may take longer than a
  // short one asked after it: its place keeps the order.
  const LinePlace place;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QString sealed = co_await SecureBox::seal(std::move(value));
  if (!co_await place.turn()) co_return;
  if (accountEpoch && !epochCurrent(*accountEpoch)) co_return;
  co_await b->setValue(k, sealed);
}

QCoro::Task<QString> Store::_getSecure(QString k) {
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QVariant v = co_await b->value(k);
  const QString stored = v.isValid() ? v.toString() : QString();
  if (stored.isEmpty()) co_return QString();
  co_return co_await SecureBox::open(stored);
}

// ---- Node data

namespace {

QList<ProxyNode> nodesOfText(const QString &text) {
  const Json v = Json::parse(text.toStdString(), nullptr, false);
  if (v.is_discarded() || !v.is_array()) return {};
  QList<ProxyNode> nodes;
  nodes.reserve(static_cast<qsizetype>(v.size()));
  for (const Json &item : v) {
    if (!item.is_object()) return {};
    std::optional<ProxyNode> node = ProxyNode::fromJson(item);
    if (!node) return {};
    nodes.append(std::move(*node));
  }
  return nodes;
}

QString textOfNodes(const QList<ProxyNode> &nodes) {
  Json list = Json::array();
  for (const ProxyNode &n : nodes) list.push_back(n.toJson());
  return jsonToText(list);
}

}  // namespace

QCoro::Task<QList<ProxyNode>> Store::getNodes() {
  const QString text = co_await _getSecure(key(pref::nodes));
  if (text.isEmpty()) co_return QList<ProxyNode>();
  // About 150 characters a node.
  QCoro::Task<QList<ProxyNode>> reading =
      offLoopUnless(text.size() <= kNodesOnLoop * 150, [text] { return nodesOfText(text); });
  co_return co_await reading;
}

QCoro::Task<> Store::saveNodes(QList<ProxyNode> nodes, Epoch epoch) {
  const LinePlace place;
  const Generation::Ticket mine = storeState().nodeSaves.advance();
  QCoro::Task<QString> writing = offLoopUnless(nodes.size() <= kNodesOnLoop, [nodes] { return textOfNodes(nodes); });
  QString text = co_await writing;
  // A list asked for meanwhile is the one to keep.
  if (!storeState().nodeSaves.isCurrent(mine)) co_return;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QString sealed = co_await SecureBox::seal(std::move(text));
  if (!co_await place.turn()) co_return;
  if (!epochCurrent(epoch) || !storeState().nodeSaves.isCurrent(mine)) co_return;
  // The list and its time together.
  QList<PrefsChange> changes{PrefsChange{key(pref::nodes), QVariant(sealed)},
                             PrefsChange{key(pref::nodesUpdatedAt), QVariant(Clock::current().wallMs())}};
  co_await b->apply(std::move(changes));
}

QCoro::Task<int> Store::getSelected() {
  const std::optional<qint64> v = co_await readInteger(pref::selected);
  co_return v ? static_cast<int>(*v) : 0;
}

QCoro::Task<> Store::saveSelected(int index, Epoch epoch) {
  const LinePlace place;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!co_await place.turn()) co_return;
  if (!epochCurrent(epoch)) co_return;
  co_await b->setValue(key(pref::selected), index);
}

QCoro::Task<QString> Store::getSub() { co_return co_await _getSecure(key(pref::subUrl)); }

QCoro::Task<> Store::saveSub(QString url, Epoch epoch) {
  co_await _setSecure(key(pref::subUrl), std::move(url), epoch);
}

QCoro::Task<qint64> Store::getNodesUpdatedAt() { co_return (co_await readInteger(pref::nodesUpdatedAt)).value_or(0); }

QCoro::Task<QString> Store::getLatencyCache() { co_return co_await _getSecure(key(pref::latencyCache)); }

QCoro::Task<> Store::saveLatencyCache(QString text, Epoch epoch) {
  co_await _setSecure(key(pref::latencyCache), std::move(text), epoch);
}

QCoro::Task<std::optional<Json>> Store::getRunningSnapshot() {
  co_return text::parseObject(co_await _getSecure(key(pref::runningSnapshot)));
}

QCoro::Task<> Store::saveRunningSnapshot(Json object, Epoch epoch) {
  co_await _setSecure(key(pref::runningSnapshot), jsonToText(object), epoch);
}

QCoro::Task<> Store::clearRunningSnapshot() {
  const LinePlace place;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!co_await place.turn()) co_return;
  co_await b->remove(key(pref::runningSnapshot));
}

QCoro::Task<QString> Store::getMode() {
  const QString stored = co_await readText(pref::mode);
  co_return stored == u"Global" ? QStringLiteral("Global") : QStringLiteral("Rule");
}

QCoro::Task<> Store::saveMode(QString mode) {
  co_await writeValue(pref::mode, mode == u"Global" ? QStringLiteral("Global") : QStringLiteral("Rule"));
}

QCoro::Task<bool> Store::getAutoFastest() { co_return co_await readBool(pref::autoFastest, true); }
QCoro::Task<> Store::setAutoFastest(bool on) { co_await writeValue(pref::autoFastest, on); }
QCoro::Task<bool> Store::getAutoReconnect() { co_return co_await readBool(pref::autoReconnect, true); }
QCoro::Task<> Store::setAutoReconnect(bool on) { co_await writeValue(pref::autoReconnect, on); }
QCoro::Task<bool> Store::getCustomRulesOn() { co_return co_await readBool(pref::customRulesOn, false); }
QCoro::Task<> Store::setCustomRulesOn(bool on) { co_await writeValue(pref::customRulesOn, on); }

QCoro::Task<QList<CustomRule>> Store::getCustomRules() {
  co_return CustomRules::decode(co_await readText(pref::customRules));
}

QCoro::Task<> Store::saveCustomRules(QList<CustomRule> rules) {
  const LinePlace place;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  // Read in its turn: the entries kept are those of the writes before it.
  if (!co_await place.turn()) co_return;
  const QVariant stored = co_await b->value(key(pref::customRules));
  const std::vector<Json> unknown = CustomRules::unknownEntries(stored.isValid() ? stored.toString() : QString());
  co_await b->setValue(key(pref::customRules), CustomRules::encode(rules, unknown));
}

QCoro::Task<QString> Store::getSubRefreshDay() { co_return co_await readText(pref::subRefreshDay); }
QCoro::Task<> Store::setSubRefreshDay(QString dayKey) { co_await writeValue(pref::subRefreshDay, dayKey); }

QCoro::Task<int> Store::getSubRefreshJitter() {
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const std::optional<qint64> stored = toInteger(co_await b->value(key(pref::subRefreshJitter)));
  if (stored && *stored >= 0 && *stored <= 59) co_return static_cast<int>(*stored);
  const int drawn = static_cast<int>(QRandomGenerator::global()->bounded(60));
  const LinePlace place;
  if (co_await place.turn()) co_await b->setValue(key(pref::subRefreshJitter), drawn);
  co_return drawn;
}

// ---- Account

QCoro::Task<QString> Store::getToken() { co_return co_await _getSecure(key(pref::airportToken)); }
QCoro::Task<QString> Store::getEmail() { co_return co_await _getSecure(key(pref::airportEmail)); }

bool Store::accountChanged(QStringView newEmail, QStringView storedEmail, QStringView storedToken) {
  if (storedToken.isEmpty()) return true;
  return newEmail.trimmed().toString().toLower() != storedEmail.trimmed().toString().toLower();
}

namespace {

// Has the subscription key forgotten; a failure never stops the clearing.
QCoro::Task<> forgetSubscriptionKey() {
  const Store::ForgetHook forget = storeState().forgetSubscriptionKey;
  try {
    if (forget) {
      co_await forget();
    } else {
      co_await SecretStore::remove();
    }
  } catch (const std::exception &) {
  }
}

// The node data of an account.
constexpr std::array<QStringView, 5> kNodeData = {pref::nodes, pref::selected, pref::nodesUpdatedAt, pref::latencyCache,
                                                  pref::subUrl};
// A login, in the order clearAuth removes it.
constexpr std::array<QStringView, 5> kLogin = {pref::planAlertShown, pref::airportToken, pref::airportEmail,
                                               pref::airportSession, pref::airportSessionAt};
// What a sign-in of another account removes beside the node data.
constexpr std::array<QStringView, 3> kSessionData = {pref::airportSession, pref::airportSessionAt,
                                                     pref::planAlertShown};

}  // namespace

QCoro::Task<> Store::saveAuth(QString token, QString email) {
  const LinePlace place;
  // A logout or another sign-in from here on wins.
  const Generation::Ticket mine = storeState().logins.advance();
  const auto current = [mine] { return storeState().logins.isCurrent(mine); };
  QString storedToken;
  QString storedEmail;
  // A keychain that cannot be reached fails the sign-in rather than passing
  // for a changed account: the previous account's data stays.
  try {
    storedToken = co_await getToken();
    try {
      storedEmail = co_await getEmail();
    } catch (const SecureBoxUnavailable &) {
      throw;
    } catch (const std::exception &) {
      storedEmail.clear();
    }
  } catch (const SecureBoxUnavailable &) {
    throw;
  } catch (const std::exception &) {
    storedToken.clear();
    storedEmail.clear();
  }
  const bool changed = accountChanged(email, storedEmail, storedToken);
  // Sealed first: a keychain that fails then leaves everything as it was.
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QString sealedToken = co_await SecureBox::seal(std::move(token));
  const QString sealedEmail = co_await SecureBox::seal(std::move(email));
  if (!current()) co_return;
  if (changed) {
    // As clearAccountNodes does, but the node data goes in the write that
    // stores the login.
    ++storeState().epoch;
    co_await forgetSubscriptionKey();
    co_await forgetNativeSavedConfig();
  }
  if (!co_await place.turn()) co_return;
  if (!current()) co_return;
  // One write: the file holds the previous login or this one, never a mix.
  QList<PrefsChange> changes;
  if (changed) {
    // The previous account's session (its plan, its subscription URL) and its
    // reminder day are its own too: the new account's come with its sign-in.
    for (QStringView k : kNodeData) changes.append({key(k), std::nullopt});
    for (QStringView k : kSessionData) changes.append({key(k), std::nullopt});
  }
  changes.append({key(pref::airportToken), QVariant(sealedToken)});
  changes.append({key(pref::airportEmail), QVariant(sealedEmail)});
  co_await b->apply(std::move(changes));
  if (current()) Q_EMIT loginSignal().stored();
}

QCoro::Task<std::optional<Json>> Store::getSession() {
  co_return text::parseObject(co_await _getSecure(key(pref::airportSession)));
}

QCoro::Task<> Store::saveSession(Json session, std::optional<Epoch> accountEpoch) {
  const LinePlace place;
  const Epoch epoch = accountEpoch.value_or(storeState().epoch);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QString sealed = co_await SecureBox::seal(jsonToText(session));
  if (!co_await place.turn()) co_return;
  if (!epochCurrent(epoch)) co_return;
  // The session and its time together.
  QList<PrefsChange> changes{PrefsChange{key(pref::airportSession), QVariant(sealed)},
                             PrefsChange{key(pref::airportSessionAt), QVariant(Clock::current().wallMs())}};
  co_await b->apply(std::move(changes));
}

QCoro::Task<std::optional<QDateTime>> Store::getSessionAt() {
  const std::optional<qint64> ms = co_await readInteger(pref::airportSessionAt);
  if (!ms) co_return std::nullopt;
  co_return QDateTime::fromMSecsSinceEpoch(*ms);
}

QCoro::Task<> Store::touchSessionAt() { co_await writeValue(pref::airportSessionAt, Clock::current().wallMs()); }

QCoro::Task<> Store::clearAuth() {
  const LinePlace place;
  // Writes for the login that goes lose, a sign-in still on its way too. A
  // sign-in asked later lands after this.
  ++storeState().epoch;
  storeState().logins.advance();
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!co_await place.turn()) co_return;
  QList<PrefsChange> changes;
  for (QStringView k : kLogin) changes.append({key(k), std::nullopt});
  co_await b->apply(std::move(changes));
}

LoginSignal &Store::loginSignal() {
  static LoginSignal s;
  return s;
}

QCoro::Task<> Store::clearAccountNodes() {
  const LinePlace place;
  // Before any wait: writes still waiting for the old account lose, a
  // sign-in still on its way too.
  ++storeState().epoch;
  storeState().logins.advance();
  co_await forgetSubscriptionKey();
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!co_await place.turn()) co_return;
  QList<PrefsChange> changes;
  for (QStringView k : kNodeData) changes.append({key(k), std::nullopt});
  co_await b->apply(std::move(changes));
}

QCoro::Task<> Store::forgetNativeSavedConfig() { co_return; }

void Store::setSubscriptionKeyForgetter(ForgetHook hook) { storeState().forgetSubscriptionKey = std::move(hook); }

// ---- Appearance and language

QCoro::Task<QString> Store::getLocale() { co_return co_await readText(pref::locale); }
QCoro::Task<> Store::setLocale(QString tag) { co_await writeValue(pref::locale, tag); }

QCoro::Task<Store::PaletteChoice> Store::getPaletteChoice() {
  PaletteChoice out;
  out.choice = co_await readText(pref::palette);
  out.lightId = co_await readText(pref::paletteLight);
  co_return out;
}

QCoro::Task<> Store::setPaletteChoice(QString choice, QString lightId) {
  const LinePlace place;
  const quint64 mine = ++storeState().paletteCounter;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!co_await place.turn()) co_return;
  if (storeState().paletteCounter != mine) co_return;  // a later call took over
  QList<PrefsChange> both{PrefsChange{key(pref::paletteLight), QVariant(lightId)},
                          PrefsChange{key(pref::palette), QVariant(choice)}};
  co_await b->apply(std::move(both));
}

QCoro::Task<QString> Store::getIgnoredVersion() { co_return co_await readText(pref::ignoredVersion); }
QCoro::Task<> Store::setIgnoredVersion(QString version) { co_await writeValue(pref::ignoredVersion, version); }

QCoro::Task<> Store::clearUpdateReconnect() {
  const LinePlace place;
  try {
    std::shared_ptr<PrefsBackend> b = co_await obtain();
    if (!co_await place.turn()) co_return;
    co_await b->remove(key(pref::updateReconnect));
  } catch (const std::exception &) {
  }
}

// ---- The end of the process

bool Store::finishWrites(Millis limit) {
  WriteLine &line = writeLine();
  const Clock &clock = Clock::current();
  const qint64 until = clock.monotonicMs() + limit.count();
  const auto left = [&clock, until](Millis keep = Millis(0)) {
    return Millis(std::max<qint64>(0, until - keep.count() - clock.monotonicMs()));
  };
  QCoreApplication *app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() == app->thread()) {
    line.turnLoop(left(limit / 3));
    if (line.onTheirWay() > 0) {
      line.giveUpSlow();
      line.turnLoop(left(limit / 6));
    }
  }
  if (line.onTheirWay() == 0) return true;
  // What the worker still writes reaches the file, whoever waits for it.
  finishQueuedWork(left());
  return false;
}

int Store::writesOnTheirWay() { return writeLine().onTheirWay(); }

void Store::resetForTesting() {
  StoreState &s = storeState();
  s.epoch = 0;
  s.paletteCounter = 0;
  s.forgetSubscriptionKey = nullptr;
  writeLine().clear();
}

}  // namespace quillon
