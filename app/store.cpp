#include "store.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "node_list_facts.h"
#include "services/secret_store.h"
#include "services/secure_box.h"

#include <QRandomGenerator>
#include <QSettings>

#include <array>
#include <exception>
#include <utility>

namespace quillon {

// ---- Backends

PrefsBackend::~PrefsBackend() = default;

QCoro::Task<> PrefsBackend::reload() { co_return; }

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

QCoro::Task<> SettingsPrefs::write(QString key, std::optional<QVariant> value) {
  load();
  const quint64 number = ++writes_;
  lastWrite_.insert(key, number);
  if (value) values_.insert(key, *value);
  else values_.remove(key);
  // The file is written on the background worker, in the order asked: a
  // store holding a long node list takes more than a frame to write.
  auto open = open_;
  QCoro::Task<bool> writing = offLoop([open, key, value] {
    const std::unique_ptr<QSettings> s = open();
    if (value) s->setValue(key, *value);
    else s->remove(key);
    s->sync();
    return s->status() == QSettings::NoError;
  });
  const bool ok = co_await writing;
  if (!ok) throw PrefsError("preference store could not be written: " + fileName().toStdString());
}

QCoro::Task<> SettingsPrefs::setValue(QString key, QVariant value) { co_await write(std::move(key), std::move(value)); }

QCoro::Task<> SettingsPrefs::remove(QString key) { co_await write(std::move(key), std::nullopt); }

namespace {

struct StoreState {
  std::shared_ptr<PrefsBackend> backend;
  Store::Epoch epoch = 0;
  quint64 paletteCounter = 0;
  Store::ForgetHook forgetSubscriptionKey;
  // The sealed write of each key still on its way, by number.
  QHash<QString, std::pair<quint64, Future<>>> writing;
  quint64 writes = 0;
  // Node lists asked to be saved: a later one wins.
  Generation nodeSaves;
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

QCoro::Task<> writeValue(QStringView k, QVariant value) {
  const QString name = key(k);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  co_await b->setValue(name, std::move(value));
}

QString jsonToText(const Json &v) { return QString::fromStdString(text::dumpCompact(v)); }

bool epochCurrent(Store::Epoch e) { return e == storeState().epoch; }

}  // namespace

Store::Epoch Store::accountEpoch() { return storeState().epoch; }

// ---- Sealed values

QCoro::Task<> Store::_setSecure(QString k, QString value, std::optional<Epoch> accountEpoch) {
  // Writes of one key land in the order they were asked for: a long value is
  // sealed off the event loop and may take longer than a short one after it.
  StoreState &s = storeState();
  std::optional<Future<>> before;
  if (auto it = s.writing.constFind(k); it != s.writing.cend() && !it->second.isReady()) before = it->second;
  const quint64 number = ++s.writes;
  const Promise<> done;
  s.writing.insert(k, {number, done.future()});
  struct Finish {
    Promise<> done;
    QString key;
    quint64 number;
    ~Finish() {
      StoreState &st = storeState();
      if (auto it = st.writing.constFind(key); it != st.writing.cend() && it->first == number) st.writing.remove(key);
      done.setValue();
    }
  } finish{done, k, number};
  if (before) {
    try {
      co_await *before;
    } catch (const Cancelled &) {
      // That one gave up; this one goes on.
    }
  }
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  const QString sealed = co_await SecureBox::seal(std::move(value));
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
  const Generation::Ticket mine = storeState().nodeSaves.advance();
  QCoro::Task<QString> writing = offLoopUnless(nodes.size() <= kNodesOnLoop, [nodes] { return textOfNodes(nodes); });
  QString text = co_await writing;
  // A list asked for meanwhile is the one to keep.
  if (!storeState().nodeSaves.isCurrent(mine)) co_return;
  co_await _setSecure(key(pref::nodes), std::move(text), epoch);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!epochCurrent(epoch)) co_return;
  co_await b->setValue(key(pref::nodesUpdatedAt), Clock::current().wallMs());
}

QCoro::Task<int> Store::getSelected() {
  const std::optional<qint64> v = co_await readInteger(pref::selected);
  co_return v ? static_cast<int>(*v) : 0;
}

QCoro::Task<> Store::saveSelected(int index, Epoch epoch) {
  std::shared_ptr<PrefsBackend> b = co_await obtain();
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
  std::shared_ptr<PrefsBackend> b = co_await obtain();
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
  std::shared_ptr<PrefsBackend> b = co_await obtain();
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
  co_await b->setValue(key(pref::subRefreshJitter), drawn);
  co_return drawn;
}

// ---- Account

QCoro::Task<QString> Store::getToken() { co_return co_await _getSecure(key(pref::airportToken)); }
QCoro::Task<QString> Store::getEmail() { co_return co_await _getSecure(key(pref::airportEmail)); }

bool Store::accountChanged(QStringView newEmail, QStringView storedEmail, QStringView storedToken) {
  if (storedToken.isEmpty()) return true;
  return newEmail.trimmed().toString().toLower() != storedEmail.trimmed().toString().toLower();
}

QCoro::Task<> Store::saveAuth(QString token, QString email) {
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
  if (accountChanged(email, storedEmail, storedToken)) {
    co_await clearAccountNodes();
    co_await forgetNativeSavedConfig();
    // The previous account's session (its plan, its subscription URL) and its
    // reminder day are its own too: the new account's come with its sign-in.
    const Epoch cleared = storeState().epoch;
    std::shared_ptr<PrefsBackend> b = co_await obtain();
    static constexpr std::array<QStringView, 3> kPrevious = {pref::airportSession, pref::airportSessionAt,
                                                             pref::planAlertShown};
    for (QStringView k : kPrevious) {
      if (!epochCurrent(cleared)) break;
      co_await b->remove(key(k));
    }
  }
  // Token and e-mail go together or not at all: a clear that starts meanwhile
  // moves the epoch and wins.
  const Epoch epoch = storeState().epoch;
  co_await _setSecure(key(pref::airportToken), std::move(token), epoch);
  co_await _setSecure(key(pref::airportEmail), std::move(email), epoch);
  if (epochCurrent(epoch)) Q_EMIT loginSignal().stored();
}

QCoro::Task<std::optional<Json>> Store::getSession() {
  co_return text::parseObject(co_await _getSecure(key(pref::airportSession)));
}

QCoro::Task<> Store::saveSession(Json session, std::optional<Epoch> accountEpoch) {
  const Epoch epoch = accountEpoch.value_or(storeState().epoch);
  co_await _setSecure(key(pref::airportSession), jsonToText(session), epoch);
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (!epochCurrent(epoch)) co_return;
  co_await b->setValue(key(pref::airportSessionAt), Clock::current().wallMs());
}

QCoro::Task<std::optional<QDateTime>> Store::getSessionAt() {
  const std::optional<qint64> ms = co_await readInteger(pref::airportSessionAt);
  if (!ms) co_return std::nullopt;
  co_return QDateTime::fromMSecsSinceEpoch(*ms);
}

QCoro::Task<> Store::touchSessionAt() { co_await writeValue(pref::airportSessionAt, Clock::current().wallMs()); }

QCoro::Task<> Store::clearAuth() {
  const Epoch epoch = ++storeState().epoch;  // writes for the login that goes lose
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  static constexpr std::array<QStringView, 5> kKeys = {pref::planAlertShown, pref::airportToken, pref::airportEmail,
                                                       pref::airportSession, pref::airportSessionAt};
  for (QStringView k : kKeys) {
    // A sign-in stored meanwhile is the newer login: leave it whole.
    if (!epochCurrent(epoch)) co_return;
    co_await b->remove(key(k));
  }
}

LoginSignal &Store::loginSignal() {
  static LoginSignal s;
  return s;
}

QCoro::Task<> Store::clearAccountNodes() {
  ++storeState().epoch;  // before any wait: writes still waiting for the old account lose
  ForgetHook forget = storeState().forgetSubscriptionKey;
  try {
    if (forget) {
      co_await forget();
    } else {
      co_await SecretStore::remove();
    }
  } catch (const std::exception &) {
    // Forgetting the key never fails the clearing.
  }
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  static constexpr std::array<QStringView, 5> kKeys = {pref::nodes, pref::selected, pref::nodesUpdatedAt,
                                                       pref::latencyCache, pref::subUrl};
  for (QStringView k : kKeys) co_await b->remove(key(k));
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
  const quint64 mine = ++storeState().paletteCounter;
  std::shared_ptr<PrefsBackend> b = co_await obtain();
  if (storeState().paletteCounter != mine) co_return;  // a later call took over
  QCoro::Task<> light = b->setValue(key(pref::paletteLight), lightId);
  QCoro::Task<> pick = b->setValue(key(pref::palette), choice);
  co_await light;
  co_await pick;
}

QCoro::Task<QString> Store::getIgnoredVersion() { co_return co_await readText(pref::ignoredVersion); }
QCoro::Task<> Store::setIgnoredVersion(QString version) { co_await writeValue(pref::ignoredVersion, version); }

QCoro::Task<> Store::clearUpdateReconnect() {
  try {
    std::shared_ptr<PrefsBackend> b = co_await obtain();
    co_await b->remove(key(pref::updateReconnect));
  } catch (const std::exception &) {
  }
}

void Store::resetForTesting() {
  StoreState &s = storeState();
  s.epoch = 0;
  s.paletteCounter = 0;
  s.forgetSubscriptionKey = nullptr;
  s.writing.clear();
}

}  // namespace quillon
