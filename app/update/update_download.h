// The brand configuration's download section of the in-app update: the sites
// that serve the disk images and the slug of each target.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace quillon {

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

}  // namespace quillon
