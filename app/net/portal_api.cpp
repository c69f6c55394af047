#include "net/portal_api.h"

namespace quillon {

QString PortalApi::normalizePrefix(const std::optional<QString> &value) {
  QString text = value.value_or(QString()).trimmed();
  qsizetype start = 0;
  while (start < text.size() && text.at(start) == u'/') ++start;
  qsizetype end = text.size();
  while (end > start && text.at(end - 1) == u'/') --end;
  text = text.mid(start, end - start);
  if (text.isEmpty() || text.contains(u"..") || text.contains(u"//")) return kDefaultPrefix;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
                    u == u'-' || u == u'/';
    if (!ok) return kDefaultPrefix;
  }
  return text;
}

QString &PortalApi::prefixRef() {
  static QString prefix = QStringLiteral("/") + kDefaultPrefix;
  return prefix;
}

void PortalApi::setPrefix(const QString &value) { prefixRef() = QStringLiteral("/") + normalizePrefix(value); }

QString PortalApi::prefix() { return prefixRef(); }

}  // namespace quillon
