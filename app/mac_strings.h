// Texts for the failure codes the helper and the host report on a tunnel
// start, the retry rule for them, and the texts of kernel exits.
#pragma once

#include <QString>

#include <optional>

namespace quillon {

class MacStrings {
 public:
  MacStrings() = delete;

  static QString failure(const QString &code, const QString &detail);
  // Whether an automatic reconnect may try again after this code.
  static bool retryable(const QString &code);
  // The text of a kernel last-exit code; none for other codes.
  static std::optional<QString> exitReason(const QString &code);
  // The code table's text, none for a code outside it.
  static std::optional<QString> _table(const QString &code);
};

}  // namespace quillon
