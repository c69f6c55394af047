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
      if (!out.sites.contains(site)) out.sites.append(site);
    }
  }
  if (auto it = value.find("slugs"); it != value.end() && it->is_object()) {
    static const QRegularExpression slugPattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      const QString key = QString::fromStdString(entry.key()).trimmed();
      if (key.isEmpty() || !entry.value().is_string()) continue;
      const QString slug = QString::fromStdString(entry.value().get<std::string>()).trimmed();
      if (slugPattern.match(slug).hasMatch()) out.slugs.insert(key, slug);
    }
  }
  return out;
}

UpdateDownload UpdateDownload::fromJson(const nlohmann::json &value) {
  return fromJson(nlohmann::ordered_json::parse(value.dump()));
}

}  // namespace quillon
