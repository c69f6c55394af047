// Share links to kernel outbounds, unique kernel tags, and the kernel
// configuration document.
#pragma once

#include "custom_rules.h"
#include "json_writer.h"
#include "model_text.h"
#include "node.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <stdexcept>

namespace quillon {

// A link that cannot become an outbound. message() is the Simplified Chinese
// text shown to the user (fixed texts for the known cases).
class LinkFormatError : public std::runtime_error {
 public:
  explicit LinkFormatError(const QString &message);
  const QString &message() const { return message_; }

 private:
  QString message_;
};

class KernelConfig {
 public:
  KernelConfig() = delete;

  // Public resolvers and time servers the document names.
  static const char *const kResolverA;    // "udp://<ipv4>", mainland
  static const char *const kResolverB;    // "udp://<ipv4>", mainland
  static const char *const kDohFallback;  // https://.../dns-query
  static const char *const kNtpServers;   // four host names joined with ","

  // The outbound of one share link, named tag. Throws LinkFormatError.
  static Json outboundFor(QStringView link, const QString &tag);
  // The same outbound as light ordered fields (what the document writer uses).
  static OutboundFields outboundFieldsFor(QStringView link, const QString &tag);
  // One unique tag per node, in node order.
  static QStringList tagsFor(const QList<ProxyNode> &nodes);
  // The whole document as two-space indented JSON text. Throws the
  // LinkFormatError of the first node whose link fails; nothing else fails.
  static QString buildMulti(const QList<ProxyNode> &nodes, int selected, const QString &geoDir,
                            const QString &mode = QStringLiteral("Rule"), const QList<CustomRule> &customRules = {});
};

}  // namespace quillon
