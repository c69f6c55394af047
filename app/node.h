// The node record of the node list.
#pragma once

#include "model_text.h"

#include <QString>

#include <optional>

namespace quillon {

struct ProxyNode {
  QString name;  // display name as delivered (not trimmed)
  QString link;  // share link as delivered

  // {"name": name, "link": link}
  Json toJson() const;
  // Nothing unless v is an object whose "name" and "link" are both strings.
  static std::optional<ProxyNode> fromJson(const Json &v);

  bool operator==(const ProxyNode &) const = default;
};

}  // namespace quillon
