// The preference store: the app's persistent settings and the account data
// kept between runs, over QSettings ("Quillon"/"Quillon", shared with the host).
//
// Every operation is a task and first obtains the preference store, so
// operations interleave. Account-bound writes carry the account epoch read
// when the caller started its work; clearAccountNodes raises the epoch, and a
// write whose epoch is no longer current is dropped. Values that carry account
// secrets are sealed (services/secure_box.h).
//
// Writes reach the store in the order they were asked for, whatever their slow
// stages (building and sealing a long text) take; a write of several keys
// reaches it in one piece. The end of the process (the application's quit,
// SIGTERM) lets every write asked for land first (finishWrites).
//
//   const auto epoch = Store::accountEpoch();
//   auto nodes = co_await download();
//   co_await Store::saveNodes(nodes, epoch);   // dropped if the account changed meanwhile
#pragma once

#include "core/clock.h"
#include "custom_rules.h"
#include "model_text.h"
#include "node.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QSettings;

namespace quillon {

// Keys of the preference store.
namespace pref {
// Owned by Store.
inline constexpr QStringView nodes = u"nodes";
inline constexpr QStringView nodesUpdatedAt = u"pref_nodes_updated_at";
inline constexpr QStringView selected = u"selected";
inline constexpr QStringView subUrl = u"sub_url";
inline constexpr QStringView latencyCache = u"latency_cache";
inline constexpr QStringView runningSnapshot = u"running_snapshot";
inline constexpr QStringView airportToken = u"airport_token";
inline constexpr QStringView airportEmail = u"airport_email";
inline constexpr QStringView airportSession = u"airport_session";
inline constexpr QStringView airportSessionAt = u"airport_session_at";
inline constexpr QStringView mode = u"pref_mode";
inline constexpr QStringView autoFastest = u"pref_auto_fastest";
inline constexpr QStringView autoReconnect = u"pref_auto_reconnect";
inline constexpr QStringView customRulesOn = u"pref_custom_rules_on";
inline constexpr QStringView customRules = u"pref_custom_rules";
inline constexpr QStringView locale = u"pref_locale";
inline constexpr QStringView palette = u"pref_palette";
inline constexpr QStringView paletteLight = u"pref_palette_light";
inline constexpr QStringView ignoredVersion = u"pref_ignored_version";
inline constexpr QStringView subRefreshDay = u"pref_sub_refresh_day";
inline constexpr QStringView subRefreshJitter = u"pref_sub_refresh_jitter";
// Owned elsewhere, same store.
inline constexpr QStringView diagLog = u"app_diag_log";            // DiagLog
inline constexpr QStringView planAlertShown = u"plan_alert_shown";  // plan reminder; clearAuth removes it
inline constexpr QStringView updateInappAt = u"update_inapp_at";    // in-app update, shared with the host
inline constexpr QStringView updateReconnect = u"update_reconnect";
inline constexpr QStringView updateReconnectRestored = u"update_reconnect_restored";
}  // namespace pref

// A failure of the preference store (the file could not be written, ...).
struct PrefsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One change of a batch: `value` stored under `key`, or the key removed.
struct PrefsChange {
  QString key;
  std::optional<QVariant> value;  // none: remove
};

// Where the values lie. Store and DiagLog hold the backend in a shared_ptr
// across their waits, so a test may swap it between tests.
class PrefsBackend {
 public:
  virtual ~PrefsBackend();
  // "Obtain the preference store": every Store operation awaits this first.
  virtual QCoro::Task<> ready() = 0;
  // The stored value; an invalid QVariant when absent.
  virtual QCoro::Task<QVariant> value(QString key) = 0;
  // Stores and makes it durable before completing; throws PrefsError.
  virtual QCoro::Task<> setValue(QString key, QVariant value) = 0;
  virtual QCoro::Task<> remove(QString key) = 0;
  // The changes in their order, made durable together: a store kept in a file
  // writes them in one write of it, so that a process killed meanwhile leaves
  // all of them or none. This one makes them one by one.
  virtual QCoro::Task<> apply(QList<PrefsChange> changes);
  // Picks up what another process (the host) wrote meanwhile; nothing for a
  // store no one else writes.
  virtual QCoro::Task<> reload();
};

// QSettings in its native format (on Linux an INI file written through a
// temporary file and a rename); written through at every write, a batch in
// one write. Reads come from what was read of the file at first use and
// written since (reload() reads the file again); the file itself is read and
// written on the background worker, one operation at a time in the order
// asked, as a store holding a long node list takes more than a frame to write.
class SettingsPrefs final : public PrefsBackend {
 public:
  static constexpr QStringView kOrganisation = u"Quillon";
  static constexpr QStringView kApplication = u"Quillon";

  SettingsPrefs();                              // the store shared with the host
  explicit SettingsPrefs(const QString &iniPath);  // a file of its own (tests)
  ~SettingsPrefs() override;

  QCoro::Task<> ready() override;
  QCoro::Task<QVariant> value(QString key) override;
  QCoro::Task<> setValue(QString key, QVariant value) override;
  QCoro::Task<> remove(QString key) override;
  QCoro::Task<> apply(QList<PrefsChange> changes) override;
  QCoro::Task<> reload() override;

  QString fileName() const;

 private:
  void load();

  std::function<std::unique_ptr<QSettings>()> open_;  // a QSettings on this store, for any thread
  std::unique_ptr<QSettings> settings_;
  QHash<QString, QVariant> values_;
  bool loaded_ = false;
  quint64 writes_ = 0;
  QHash<QString, quint64> lastWrite_;  // key -> the number of its latest write
};

// Tells when saveAuth has stored a login; the root gate follows it while a
// shell is shown. (A logout tells the gate itself.)
class LoginSignal : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void stored();
};

class Store {
 public:
  Store() = delete;

  using Epoch = qint64;

  // ---- The preference store in use (QSettings unless a test set another).
  static std::shared_ptr<PrefsBackend> backend();
  static void setBackend(std::shared_ptr<PrefsBackend> backend);  // nullptr = QSettings

  // ---- Account epoch: read before starting work for the account.
  static Epoch accountEpoch();

  // ---- Node data (connection controller)
  static QCoro::Task<QList<ProxyNode>> getNodes();
  static QCoro::Task<> saveNodes(QList<ProxyNode> nodes, Epoch accountEpoch);
  static QCoro::Task<int> getSelected();
  static QCoro::Task<> saveSelected(int index, Epoch accountEpoch);
  static QCoro::Task<QString> getSub();
  static QCoro::Task<> saveSub(QString url, Epoch accountEpoch);
  static QCoro::Task<qint64> getNodesUpdatedAt();  // ms since the Unix epoch, 0 when never
  static QCoro::Task<QString> getLatencyCache();
  static QCoro::Task<> saveLatencyCache(QString text, Epoch accountEpoch);
  static QCoro::Task<std::optional<Json>> getRunningSnapshot();  // a JSON object or none
  static QCoro::Task<> saveRunningSnapshot(Json object, Epoch accountEpoch);
  static QCoro::Task<> clearRunningSnapshot();
  static QCoro::Task<QString> getMode();  // "Global" or "Rule"
  static QCoro::Task<> saveMode(QString mode);
  static QCoro::Task<bool> getAutoFastest();
  static QCoro::Task<> setAutoFastest(bool on);
  static QCoro::Task<bool> getAutoReconnect();
  static QCoro::Task<> setAutoReconnect(bool on);
  static QCoro::Task<bool> getCustomRulesOn();
  static QCoro::Task<> setCustomRulesOn(bool on);
  static QCoro::Task<QList<CustomRule>> getCustomRules();
  // Keeps the stored entries this version cannot read, after `rules`.
  static QCoro::Task<> saveCustomRules(QList<CustomRule> rules);
  static QCoro::Task<QString> getSubRefreshDay();
  static QCoro::Task<> setSubRefreshDay(QString dayKey);
  static QCoro::Task<int> getSubRefreshJitter();  // 0..59, drawn and stored once

  // ---- Account
  static QCoro::Task<QString> getToken();
  static QCoro::Task<QString> getEmail();
  // After a sign-in: when the account changed, raises the epoch, has the
  // subscription key forgotten, and removes the previous account's node
  // data, session and reminder day in the same write that stores token and
  // e-mail. A logout or another sign-in that starts while it is on its way
  // wins: nothing of this login is stored. Tells loginSignal once the login
  // is stored and nothing overtook it.
  static QCoro::Task<> saveAuth(QString token, QString email);
  static QCoro::Task<std::optional<Json>> getSession();  // a JSON object or none
  static QCoro::Task<> saveSession(Json session, std::optional<Epoch> accountEpoch = std::nullopt);
  static QCoro::Task<std::optional<QDateTime>> getSessionAt();  // local time
  static QCoro::Task<> touchSessionAt();
  // Raises the epoch (the login is account data) and overtakes a sign-in
  // still on its way, then removes the login in one write; a sign-in asked
  // later lands after it.
  static QCoro::Task<> clearAuth();
  static LoginSignal &loginSignal();
  // Raises the epoch at once (a sign-in still on its way is overtaken), has
  // the subscription key forgotten, then removes the node data in one write.
  static QCoro::Task<> clearAccountNodes();
  // A hook for a host that keeps a saved tunnel configuration; none here.
  static QCoro::Task<> forgetNativeSavedConfig();
  static bool accountChanged(QStringView newEmail, QStringView storedEmail, QStringView storedToken);

  // The account services register SubscriptionKeys::forget here. Without one,
  // clearAccountNodes deletes the keychain item subscription_key itself.
  using ForgetHook = std::function<QCoro::Task<>()>;
  static void setSubscriptionKeyForgetter(ForgetHook hook);

  // ---- Appearance and language
  static QCoro::Task<QString> getLocale();
  static QCoro::Task<> setLocale(QString tag);
  struct PaletteChoice {
    QString choice;   // "system" or a palette id; "" when never chosen
    QString lightId;  // the last light palette id
    bool operator==(const PaletteChoice &) const = default;
  };
  static QCoro::Task<PaletteChoice> getPaletteChoice();
  // The latest call wins over one still waiting for the store.
  static QCoro::Task<> setPaletteChoice(QString choice, QString lightId);
  static QCoro::Task<QString> getIgnoredVersion();
  static QCoro::Task<> setIgnoredVersion(QString version);
  // Drops the in-app update's reconnect marker (update_reconnect): no
  // reconnect after an update at the next start. Never fails.
  static QCoro::Task<> clearUpdateReconnect();

  // ---- Internal: sealed values
  static QCoro::Task<> _setSecure(QString key, QString value, std::optional<Epoch> accountEpoch = std::nullopt);
  static QCoro::Task<QString> _getSecure(QString key);

  // ---- The end of the process
  // Lets every write asked of the store and of its backend land: turns the
  // event loop (user input held back) until none is on its way, giving up,
  // once two thirds of `limit` have passed, those still in a slow stage (a
  // keychain that does not answer) so that the ones behind them go; then,
  // when some are left, waits for the background worker for the rest of
  // `limit`. True when every one landed. On the UI thread only.
  static constexpr Millis kEndLimit{3000};
  static bool finishWrites(Millis limit = kEndLimit);
  // Writes asked for that have not landed, failed or been given up.
  static int writesOnTheirWay();

  // Epoch, palette counter, hook and the writes' order back to their start
  // (tests); writes still on their way are given up.
  static void resetForTesting();
};

}  // namespace quillon
