// The subscription: from a URL to the node list.
//
//   QList<ProxyNode> nodes = co_await Subscription::fetch(url, {.airport = true});
//   // throws LockedSubscription, EmptySubscription or SubscriptionError (a text)
//   QList<ProxyNode> parsed = Subscription::parse(text);   // never throws
//
// The parsing and the link helpers are pure model code (Qt Core only); fetch
// and bustedUrl(url) live in subscription_fetch.cpp with the app's HTTP layer,
// key service and log.
#pragma once

#include "model_text.h"
#include "node.h"
#include "services/sub_crypto.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QCoro {
template <typename T>
class Task;
}  // namespace QCoro

namespace quillon {

// An encrypted subscription that cannot be opened.
class LockedSubscription : public std::exception {
 public:
  LockedSubscription(bool hasKey, std::optional<SubCryptoReason> reason);
  bool hasKey() const { return hasKey_; }
  std::optional<SubCryptoReason> reason() const { return reason_; }
  // "订阅加密：<reason>", or one of the two texts without a reason.
  QString text() const;
  const char *what() const noexcept override { return what_.c_str(); }

 private:
  bool hasKey_;
  std::optional<SubCryptoReason> reason_;
  std::string what_;
};

// The subscription answered but holds no usable node.
class EmptySubscription : public std::exception {
 public:
  static QString text() { return QStringLiteral("订阅里没有可用节点"); }
  const char *what() const noexcept override;
};

// Any other failure of a download, with the text the controller shows.
class SubscriptionError : public std::exception {
 public:
  explicit SubscriptionError(QString text);
  const QString &text() const { return text_; }
  const char *what() const noexcept override { return what_.c_str(); }

 private:
  QString text_;
  std::string what_;
};

class Subscription {
 public:
  Subscription() = delete;

  struct FetchOptions {
    bool airport = false;    // panel mode: the account's key road
    bool bustCache = false;  // add the cache-busting parameter
  };
  // The node list behind the URL, never empty. Throws LockedSubscription,
  // EmptySubscription or SubscriptionError; a key retrieval error other than
  // SubKeyFailure passes through. Changes nothing stored.
  static QCoro::Task<QList<ProxyNode>> fetch(QString url, FetchOptions options);

  // One node per accepted share link, in order (duplicates kept). `log` gets
  // a line for every mieru link that is dropped as malformed.
  static QList<ProxyNode> parse(QStringView text, const std::function<void(const QString &)> &log = {});
  // The display name of a share link.
  static QString nameOf(QStringView link);
  // The URL with "_=<ms>" before its fragment; the current time of the app's clock.
  static QString bustedUrl(QStringView url);
  static QString bustedUrl(QStringView url, qint64 nowMs);
  // Whether a trimmed line starts with one of the six schemes and "://".
  static bool _hasScheme(QStringView line);
  // The decoded text of a Base64 (standard or URL-safe, padding optional)
  // subscription, when it is UTF-8 holding "://".
  static std::optional<QString> _tryBase64(QStringView text);
  static std::optional<QString> _vmessPs(QStringView link);

  // Equal for two links exactly when they describe the same connection,
  // whatever their display names and query order.
  static QString connKeyOf(QStringView link);
  // The server host of a link ("?" when it has none).
  static QString hostOf(QStringView link);

  // The JSON object of a vmess link, or nothing.
  static std::optional<Json> _vmessMap(QStringView link);
  // The URI host of a text ("?" when empty or unparsable).
  static QString _hostOf(QStringView url);
};

// Decodes the payload of a vmess link (the text after "vmess://"): trimmed,
// cut at "#", URL-safe alphabet mapped, white space removed, padded, then
// Base64, UTF-8 and JSON. On failure *error names the step that failed.
std::optional<Json> decodeVmessPayload(QStringView payload, QString *error = nullptr);

// The same decoding giving only the top-level fields in order, without the
// cost of a JSON tree for the usual flat payload.
using VmessFields = std::vector<std::pair<std::string, Json>>;
std::optional<VmessFields> decodeVmessFields(QStringView payload, QString *error = nullptr);

}  // namespace quillon
