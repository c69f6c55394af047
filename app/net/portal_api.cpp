/*
 * Builds endpoint paths from one shared prefix string, stored with its leading slash. setPrefix
 * cleans a value before storing it, and the endpoint methods join their tails at call time, so a
 * new prefix reaches later calls but not strings already returned.
 */
#include "net/portal_api.h"

namespace quillon {

QString PortalApi::normalizePrefix(const std::optional<QString> &value) {
  QString text = value.value_or(QString()).trimmed();
  // " //v1/app/ " trims to 9 characters; start stops at 2 and end at 8, leaving "v1/app". For
  // slashes alone the two meet and the rest is empty.
  qsizetype start = 0;
  while (start < text.size() && text.at(start) == u'/') ++start;
  qsizetype end = text.size();
  while (end > start && text.at(end - 1) == u'/') --end;
  text = text.mid(start, end - start);
  // Checked after stripping, so doubled slashes count only inside, as in "a//b".
  if (text.isEmpty() || text.contains(u"..") || text.contains(u"//")) return kDefaultPrefix;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Spelled out as ASCII because QChar::isLetter would also accept letters that need
    // percent-encoding in a URL.
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
                    u == u'-' || u == u'/';
    if (!ok) return kDefaultPrefix;
  }
  return text;
}

// Returns a reference so that setPrefix can assign through it.
QString &PortalApi::prefixRef() {
  static QString prefix = QStringLiteral("/") + kDefaultPrefix;
  return prefix;
}

void PortalApi::setPrefix(const QString &value) { prefixRef() = QStringLiteral("/") + normalizePrefix(value); }

QString PortalApi::prefix() { return prefixRef(); }

// The path must come without a leading slash: "me" gives "/api/web/me", "/me" would double it.
QString PortalApi::_p(QStringView path) { return prefixRef() + u'/' + path; }

QString PortalApi::site() { return _p(u"site"); }
QString PortalApi::signin() { return _p(u"auth/signin"); }
QString PortalApi::signup() { return _p(u"auth/signup"); }
QString PortalApi::emailCode() { return _p(u"auth/email-code"); }
QString PortalApi::resetPassword() { return _p(u"auth/reset"); }
QString PortalApi::authChallenge() { return _p(u"auth/challenge"); }
QString PortalApi::me() { return _p(u"me"); }
QString PortalApi::subscription() { return _p(u"me/subscription"); }
QString PortalApi::subscriptionKey() { return _p(u"me/subscription-key"); }
QString PortalApi::appVersion() { return _p(u"app/version"); }
QString PortalApi::plans() { return _p(u"plans"); }
QString PortalApi::orders() { return _p(u"orders"); }
QString PortalApi::orderStatus() { return _p(u"orders/status"); }
QString PortalApi::paymentMethods() { return _p(u"orders/methods"); }
QString PortalApi::checkout() { return _p(u"orders/pay"); }
QString PortalApi::checkCoupon() { return _p(u"coupons/check"); }
QString PortalApi::cancelOrder() { return _p(u"orders/cancel"); }
QString PortalApi::notices() { return _p(u"notices"); }

void PortalApi::resetForTesting() { prefixRef() = QStringLiteral("/") + kDefaultPrefix; }

}  // namespace quillon
