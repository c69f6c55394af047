// The brand and service configuration one build serves: read from the built-in
// asset (plain JSON or the scrambled form), overlaid with the copy of the
// fastest HTTPS mirror the asset names, and fixed for the rest of the process.
#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace quillon {

// A document whose "airport" or "update" is not an object.
class BrandConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The download section of the in-app update: the sites that serve the disk
// images and the slug of each target. Its operations are the update's
// (update/update_download.cpp).
struct UpdateDownload {
  // HTTPS base URLs, trimmed, without trailing "/", unique, in file order.
  QStringList sites;
  // Target key -> slug (letters, digits, "_" and "-").
  QMap<QString, QString> slugs;

  // Reads any JSON value; anything unusable is skipped, never raises.
  static UpdateDownload fromJson(const nlohmann::ordered_json &value);
  static UpdateDownload fromJson(const nlohmann::json &value);

  // Sites to fetch from and a slug for the target key.
  bool supports(const QString &key) const;
  // site + "/d/<slug>/v/<version>/<key>" for every site, in order; empty
  // without a slug or for a version other than digits and single points.
  QStringList pinnedUrls(const QString &key, const QString &version) const;
  // The same path on the panel link's own scheme (http or https), host and
  // explicit non-default port; the link's path, query and fragment are
  // dropped. None for a link that does not parse or under the rules above.
  std::optional<QString> pinnedUrlOn(const QString &panelLink, const QString &key, const QString &version) const;

  bool operator==(const UpdateDownload &) const = default;
};

struct BrandConfig {
  using Json = nlohmann::ordered_json;  // key order matters to the merge

  QString appName = QStringLiteral("Quillon");
  QString themeColor = QStringLiteral("#A8321F");
  QString logoUrl;
  QString airportName;
  QStringList apiBases;  // panel API addresses, normalised; empty: no panel
  QString apiPrefix = QStringLiteral("api/web");
  QStringList configUrls;  // mirrors of this document
  QString crispId;
  QString crispGreetBase;
  QString updateVersion;
  QString updateNote;
  // Opened by the website entry, which must open only http and https URLs
  // (a mirror can replace this list).
  QStringList websiteUrls;
  QStringList speedTestUrls;
  QString speedTestMode;
  QString subRefreshAt = QStringLiteral("04:00");
  qint64 aliveRefreshSeconds = 300;
  UpdateDownload updateDownload;  // always from the asset

  // A panel is configured: sign-in against it.
  bool airportMode() const { return !apiBases.isEmpty(); }
  // The account heartbeat period: aliveRefreshSeconds within 60..3600 s.
  Millis aliveRefreshInterval() const;
  // Minute of the day (0..1439) of subRefreshAt, or nullopt.
  std::optional<int> subRefreshMinuteOfDay() const;
  // themeColor as ARGB; 0xFFA8321F when it does not parse.
  quint32 themeColorValue() const;

  bool operator==(const BrandConfig &) const = default;

  // Every default: used when no document can be read.
  static BrandConfig fallback();
  // Maps a decoded object; throws BrandConfigError (see above).
  static BrandConfig fromJson(const Json &object);
  // Deep merge: b's values replace a's, objects merge, lists are replaced
  // whole, keys new in b go at the end.
  static Json merge(const Json &a, const Json &b);

  // The asset raced against its mirrors (5 s). Throws only when the asset is
  // readable but not mappable.
  static QCoro::Task<BrandConfig> load();
  // The asset alone, or fallback(); never throws.
  static BrandConfig loadLocal();

  // The scrambled form's key (a build setting).
  static QByteArray scrambleKey();
  // Tests read another file in place of the built-in asset; empty restores it.
  // QUILLON_BRAND_CONFIG names such a file for a whole run.
  static void setAssetPathForTest(const QString &path);

  // Steps, public for tests.
  static std::optional<Json> _localRaw();
  static QCoro::Task<std::optional<Json>> _fetchFastestRaw(QStringList urls);
  static QCoro::Task<std::optional<Json>> _fetchOne(QString url);
  static std::optional<Json> _tryParseRaw(const QString &text);
  static QString _decode(const QString &text);
  static Json _mergeWithBases(const Json &local, const Json &remote);
  static QStringList _parseUrls(const Json &value, const QString &prefix);
  static QStringList _parsePlainUrls(const Json &value);
  static QString _normalizeBase(const QString &base, const QString &prefix);
};

}  // namespace quillon
