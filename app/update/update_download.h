// The brand configuration's download section of the in-app update: the sites
// that serve the disk images and the slug of each target.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace quillon {

struct UpdateDownload {
  // HTTPS base URLs, trimmed, without trailing "/", unique, in file order.
  QStringList sites;
  // Target key -> slug (letters, digits, "_" and "-").
  QMap<QString, QString> slugs;

  // Reads any JSON value; anything unusable is skipped, never raises.
  static UpdateDownload fromJson(const nlohmann::ordered_json &value);
  static UpdateDownload fromJson(const nlohmann::json &value);

  bool operator==(const UpdateDownload &) const = default;
};

}  // namespace quillon
