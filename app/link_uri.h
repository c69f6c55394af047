// A strict splitter for the URI-shaped share links and an IP address parser.
// Hosts are kept as written (registered names in ASCII lower case) with no
// IDNA and no percent normalisation, unlike QUrl.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

namespace quillon {

struct LinkUri {
  QString scheme;      // as written
  bool hasAuthority = false;
  bool hasUserInfo = false;
  QString userInfo;    // raw, not decoded
  QString host;        // IPv6 without brackets (zone as "%25..."), reg-name in lower case
  bool hasPort = false;
  int port = 0;        // 0 when absent
  QString path;
  bool hasQuery = false;
  QString query;       // raw
  bool hasFragment = false;
  QString fragment;    // raw

  // Parses s; nothing when it is no valid URI reference, with the reason in *error.
  static std::optional<LinkUri> parse(QStringView s, QString *error = nullptr);
};

// Form-decoded query pairs in order ("+" is a blank). Nothing when a decoded
// value is not UTF-8.
struct QueryParams {
  QList<std::pair<QString, QString>> pairs;

  static std::optional<QueryParams> parse(QStringView rawQuery);
  bool has(QStringView name) const;
  // The last value of name, "" when absent.
  QString last(QStringView name) const;
  // Every value of name in order.
  QStringList all(QStringView name) const;
};

// IP addresses as 4 or 16 bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(QStringView s);  // no zones, no brackets
  static std::optional<IpAddress> parseV4(QStringView s);
  static std::optional<IpAddress> parseV6(QStringView s);
  int bitLength() const { return v6 ? 128 : 32; }
  bool isV4Mapped() const;
  IpAddress mappedV4() const;
  void clearAfter(int prefix);
  // Dotted quad, or RFC 5952 compressed lower-case IPv6.
  QString toString() const;
};

}  // namespace quillon

namespace quillon {
// The link without everything from its first "#", with the "&"-separated
// pieces after its first "?" sorted in code-unit order (no trimming, no case change).
QString fragmentlessSortedQuery(QStringView link);
}  // namespace quillon
