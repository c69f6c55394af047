// The panel API's path prefix. Endpoint paths join here later; for now the
// prefix and its normalisation, which the brand configuration shares.
#pragma once

#include <QString>

#include <optional>

namespace quillon {

class PortalApi {
 public:
  // The prefix used when the brand names none or names a bad one.
  static inline const QString kDefaultPrefix = QStringLiteral("api/web");

  // Trims, strips leading and trailing slashes; answers kDefaultPrefix when
  // the rest is empty, holds ".." or "//", or any character outside letters,
  // digits, "_", "-" and "/". Nothing counts as "".
  static QString normalizePrefix(const std::optional<QString> &value);

  // The path prefix of every request: "/" + normalizePrefix(value).
  static void setPrefix(const QString &value);
  // "/api/web" until setPrefix is called.
  static QString prefix();

 private:
  static QString &prefixRef();
};

}  // namespace quillon
