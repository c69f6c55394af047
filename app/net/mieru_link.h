// mierus:// share links: checked field by field, turned into the kernel's
// mieru outbound, and given a connection key that ignores display names.
#pragma once

#include "json_writer.h"
#include "model_text.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace quillon {

class MieruLink {
 public:
  MieruLink() = delete;

  // The link, without leading white space and in lower case, starts with "mierus://".
  static bool isMieru(QStringView link);
  // The validated outbound, or nothing when any field is invalid.
  static std::optional<Json> toOutbound(QStringView link, const QString &tag);
  // A link may list bindings of both protocols; the outbound speaks one, so
  // it keeps the TCP ones and *unused (when given) receives the others as
  // "port/protocol" texts in link order.
  static std::optional<OutboundFields> toOutboundFields(QStringView link, const QString &tag,
                                                        QStringList *unused = nullptr);
  static QString connKeyOf(QStringView link);
  // Fragment (percent-decoded) or the profile parameter; nothing when neither.
  static std::optional<QString> nameOf(QStringView link);
  // The host ("" when the link does not parse); an IPv6 zone is decoded.
  static QString hostOf(QStringView link);
  // Host and ports for the log ("?" when the link does not parse).
  static QString serverOf(QStringView link);
};

}  // namespace quillon
