// The failures of a subscription download, with the texts the controller shows.
#include "subscription.h"

#include <string>

namespace quillon {

namespace {
std::string utf8(const QString &s) { return s.toStdString(); }
}  // namespace

// what_ is built by text(), which reads hasKey_ and reason_, so those two must stay declared
// before it.
LockedSubscription::LockedSubscription(bool hasKey, std::optional<SubCryptoReason> reason)
    : hasKey_(hasKey), reason_(reason), what_(utf8(text())) {}

QString LockedSubscription::text() const {
  if (reason_) return QStringLiteral("订阅加密：") + subCryptoReasonName(*reason_);
  return hasKey_ ? QStringLiteral("订阅是加密的，但解密钥匙对不上")
                 : QStringLiteral("订阅是加密的，这个安装包没带解密钥匙");
}

// The static string keeps the returned pointer valid after the exception object is gone.
const char *EmptySubscription::what() const noexcept {
  static const std::string text = utf8(EmptySubscription::text());
  return text.c_str();
}

// what_ reads the member, as the parameter has already been moved from; text_ must stay declared
// first.
SubscriptionError::SubscriptionError(QString text) : text_(std::move(text)), what_(utf8(text_)) {}

}  // namespace quillon
