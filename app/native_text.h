// Host and helper texts made fit for the interface: a text holding Han
// characters reaches only a Chinese interface; elsewhere it goes to the
// diagnostic log and the user sees a catalogue text pointing there.
#pragma once

#include <QString>
#include <QStringView>

#include <utility>

namespace quillon {

class NativeText {
 public:
  NativeText() = delete;

  // `where` names the text's source in the log line only.
  static QString forUi(const QString &text, const QString &where);
  static QString forDetail(const QString &text, const QString &where);
  // The user text of a lastError answer ("code|detail", or a bare detail).
  static QString androidError(const QString &raw);
  // (code, rest): a lower-case code and "|" lead the text, else ("", raw).
  static std::pair<QString, QString> splitCode(const QString &raw);
  static bool hasHan(QStringView text);
  // The short reason shown beside an automatic reconnect.
  static QString reconnectReason(const QString &code);
  // The user text of a kernel exit.
  static QString exitText(const QString &code, const QString &detail);

  // The current catalogue is Chinese.
  static bool zhUi();
};

}  // namespace quillon
