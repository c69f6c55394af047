// The support chat entry: opens the host's chat with the signed-in account's
// details, or tells the user it cannot.
#pragma once

#include "brand_config.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include <optional>

class QWidget;

namespace quillon {

// The stored session's fields the support chat is told about.
struct SupportSessionFacts {
  QString planName;
  qint64 used = 0;
  qint64 total = 0;
  std::optional<qint64> expiredAt;  // epoch seconds

  // Missing keys and other types give the defaults; never throws.
  static SupportSessionFacts fromJson(const nlohmann::ordered_json &session);
};

class SupportEntry {
 public:
  SupportEntry() = delete;

  // The brand names a chat.
  static bool visible(const BrandConfig &config);
  // Reads the stored e-mail and session and opens the chat; when that fails
  // and `context` is still shown, a snack bar says the chat is unavailable.
  static QCoro::Task<> open(QPointer<QWidget> context, BrandConfig config);

  // The text map sent with the chat.
  static QMap<QString, QString> _meta(const BrandConfig &config, const std::optional<SupportSessionFacts> &session);
  // Bytes as gigabytes with two decimals and " GB".
  static QString _gb(qint64 bytes);
  // The e-mail's part before its first "@"; "" without an e-mail.
  static QString _nickname(const QString &email);
  // Year (not padded), "-", month and day with two digits.
  static QString _dayKey(const QDateTime &local);
};

// The sign-in screen's support link: nothing when the entry is not visible.
class SupportTextLink : public QToolButton {
  Q_OBJECT
 public:
  explicit SupportTextLink(BrandConfig config, QWidget *parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  static constexpr qreal kGap = 6;
  static constexpr qreal kPadding = 4;
  BrandConfig config_;
};

}  // namespace quillon
