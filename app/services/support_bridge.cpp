/*
 * Passes support chat requests to the host over its support channel and folds trouble into a plain
 * result: a std::exception gives false when opening and is swallowed when resetting. Each call
 * makes its own channel object, so nothing is kept here between calls.
 */
#include "services/support_bridge.h"

#include "core/host_methods.h"
#include "core/host_value.h"
#include "core/method_channel.h"

#include <exception>

namespace quillon {

namespace sp = host::support;

QCoro::Task<bool> SupportBridge::open(QString email, QString greetBase, QMap<QString, QString> meta, QString nickname,
                                      QString websiteId) {
  if (websiteId.trimmed().isEmpty()) co_return false;
  try {
    HostValue::Map metaMap;
    for (auto it = meta.cbegin(); it != meta.cend(); ++it) metaMap.insert(it.key(), HostValue(it.value()));
    const HostValue args = HostValue::map({{sp::arg::websiteId, websiteId.trimmed()},
                                           {sp::arg::greetBase, greetBase.trimmed()},
                                           {sp::arg::email, email},
                                           {sp::arg::nickname, nickname},
                                           {sp::arg::meta, HostValue(std::move(metaMap))}});
    MethodChannel channel(host::kSupportChannel);
    const ChannelResult r = co_await channel.invoke(sp::open, args);
    // The type is tested before toBool, so an error answer or a value of another type gives false
    // too.
    co_return r.isValue() && r.value().isBool() && r.value().toBool();
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<> SupportBridge::reset() {
  try {
    MethodChannel channel(host::kSupportChannel);
    co_await channel.invoke(sp::reset);
  } catch (const std::exception &) {
  }
}

}  // namespace quillon
