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
  explicit LinkFormatError(const QString &message, const QString &logMessage = QString());
  const QString &message() const { return message_; }
  // The message fit for the diagnostic log: the same, except that it never
  // quotes a line that is no share link at all (it may hold a password).
  const QString &logMessage() const { return logMessage_; }

 private:
  QString message_;
  QString logMessage_;
};

// A node the document was built without.
struct LeftOutNode {
  qsizetype index = 0;  // position in the node list
  QString tag;          // its tag, as tagsFor gives it for the whole list
  QString error;        // LinkFormatError::logMessage(): never the line itself
};

// The kernel configuration document, with what it leaves out.
struct KernelDocument {
  QString text;
  // Nodes whose links cannot become outbounds, in node order.
  QList<LeftOutNode> leftOut;
  // One diagnostic log line per node left out or used only in part, without
  // links or credentials; the caller logs them.
  QStringList notes;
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
  // The whole document as two-space indented JSON text, built from the nodes
  // whose links can become outbounds. Every node keeps its tag from tagsFor
  // of the whole list; the selector lists the tags of the built nodes, and its
  // default is the selected node's tag (for an index outside the list, the
  // first built node's). Throws the selected node's LinkFormatError when that
  // node cannot be built (for an index outside the list: the first node's,
  // when no node can be built); nothing else fails.
  static KernelDocument buildDocument(const QList<ProxyNode> &nodes, int selected, const QString &geoDir,
                                      const QString &mode = QStringLiteral("Rule"),
                                      const QList<CustomRule> &customRules = {});
  // buildDocument's text alone, for callers that report nothing left out.
  static QString buildMulti(const QList<ProxyNode> &nodes, int selected, const QString &geoDir,
                            const QString &mode = QStringLiteral("Rule"), const QList<CustomRule> &customRules = {});
};

}  // namespace quillon
