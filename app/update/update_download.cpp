/*
 * Reads the download section of the brand configuration leniently and builds download URLs that
 * name one exact version. Entries that fail a check are dropped one by one, so a bad entry does
 * not spoil its neighbours, and a section with nothing usable ends up empty. The URL builders
 * share pinnedParts, which refuses an unknown key or an odd version before any text is joined.
 */
#include "update/update_download.h"

#include <QRegularExpression>
#include <QUrl>

namespace quillon {

UpdateDownload UpdateDownload::fromJson(const nlohmann::ordered_json &value) {
  UpdateDownload out;
  if (!value.is_object()) return out;
  if (auto it = value.find("sites"); it != value.end() && it->is_array()) {
    for (const auto &item : *it) {
      if (!item.is_string()) continue;
      QString site = QString::fromStdString(item.get<std::string>()).trimmed();
      while (site.endsWith(u'/')) site.chop(1);
      const QUrl url(site, QUrl::StrictMode);
      if (!url.isValid() || url.scheme().compare(u"https", Qt::CaseInsensitive) != 0 || url.host().isEmpty()) continue;
      // Trailing slashes are gone by now, so a site listed once with and once without one is kept
      // once, at its first position.
      if (!out.sites.contains(site)) out.sites.append(site);
    }
  }
  if (auto it = value.find("slugs"); it != value.end() && it->is_object()) {
    static const QRegularExpression slugPattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      const QString key = QString::fromStdString(entry.key()).trimmed();
      if (key.isEmpty() || !entry.value().is_string()) continue;
      const QString slug = QString::fromStdString(entry.value().get<std::string>()).trimmed();
      // A slug becomes a path segment unescaped, so anything beyond letters, digits, underscore
      // and hyphen is refused. When two keys are equal after trimming, the later entry replaces
      // the earlier.
      if (slugPattern.match(slug).hasMatch()) out.slugs.insert(key, slug);
    }
  }
  return out;
}

UpdateDownload UpdateDownload::fromJson(const nlohmann::json &value) {
  // Goes through text so that both JSON types share the one set of checks above.
  return fromJson(nlohmann::ordered_json::parse(value.dump()));
}

bool UpdateDownload::supports(const QString &key) const { return !sites.isEmpty() && !slugs.value(key).isEmpty(); }

namespace {

// The slug and the trimmed version, when both allow a pinned URL.
std::optional<std::pair<QString, QString>> pinnedParts(const QMap<QString, QString> &slugs, const QString &key,
                                                       const QString &version) {
  // Digits separated by single dots: "1.4.2" passes, while "1.4-beta", "1..2" and an empty version
  // give no pinned URL.
  static const QRegularExpression versionPattern(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
  const QString slug = slugs.value(key);
  const QString v = version.trimmed();
  if (slug.isEmpty() || !versionPattern.match(v).hasMatch()) return std::nullopt;
  return std::pair{slug, v};
}

}  // namespace

QStringList UpdateDownload::pinnedUrls(const QString &key, const QString &version) const {
  const auto parts = pinnedParts(slugs, key, version);
  if (!parts) return {};
  QStringList out;
  for (const QString &site : sites)
    out.append(site + QStringLiteral("/d/") + parts->first + QStringLiteral("/v/") + parts->second + u'/' + key);
  return out;
}

std::optional<QString> UpdateDownload::pinnedUrlOn(const QString &panelLink, const QString &key,
                                                   const QString &version) const {
  const auto parts = pinnedParts(slugs, key, version);
  if (!parts) return std::nullopt;
  const QUrl link(panelLink.trimmed(), QUrl::StrictMode);
  if (!link.isValid()) return std::nullopt;
  const QString scheme = link.scheme().toLower();
  if ((scheme != u"https" && scheme != u"http") || link.host().isEmpty()) return std::nullopt;
  // Built from scheme, host and port alone, so the link's path, query and user info are left
  // behind. pinnedUrls, by contrast, appends to the whole site text and keeps a path in it.
  QUrl out;
  out.setScheme(scheme);
  out.setHost(link.host());
  const int defaultPort = scheme == u"https" ? 443 : 80;
  // An https link with port 443 yields a URL without a port, one with 8443 keeps it.
  if (link.port() != -1 && link.port() != defaultPort) out.setPort(link.port());
  out.setPath(QStringLiteral("/d/") + parts->first + QStringLiteral("/v/") + parts->second + u'/' + key);
  return out.toString(QUrl::FullyEncoded);
}

}  // namespace quillon
