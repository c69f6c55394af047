// The host's support chat on `bridge/support`.
#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

namespace quillon {

class SupportBridge {
 public:
  SupportBridge() = delete;

  // True only when the host answered true; false without a host call when
  // `websiteId` is blank, and on any failure.
  static QCoro::Task<bool> open(QString email, QString greetBase, QMap<QString, QString> meta, QString nickname,
                                QString websiteId);
  // Tells the chat to forget the user (logout); failures ignored.
  static QCoro::Task<> reset();
};

}  // namespace quillon
