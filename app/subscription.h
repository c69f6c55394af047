// Link identity and host helpers of Subscription (the rest of Subscription,
// the download and parsing of the node list, is added by the account services).
#pragma once

#include "model_text.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

class Subscription {
 public:
  Subscription() = delete;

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
