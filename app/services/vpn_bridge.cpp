#include "services/vpn_bridge.h"

#include "core/host_methods.h"
#include "core/host_value.h"
#include "core/method_channel.h"

#include <cmath>
#include <exception>

namespace quillon {

namespace {

QCoro::Task<ChannelResult> call(QStringView method, HostValue args = {}) {
  MethodChannel vpn(host::kVpnChannel);
  co_return co_await vpn.invoke(method, args);
}

// The host's text answer; none for null; throws for another type.
struct TypeMismatch {};
std::optional<QString> textOf(const HostValue &value) {
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) throw TypeMismatch{};
  return value.toString();
}

}  // namespace

QCoro::Task<AppVersion> VpnBridge::appVersion() {
  try {
    const ChannelResult r = co_await call(host::vpn::appVersion);
    if (!r.isValue() || !r.value().isMap()) co_return AppVersion{};
    const HostValue &map = r.value();
    AppVersion version;
    const HostValue code = map.value(host::vpn::key::code);
    if (code.isInt()) {
      version.code = code.toInt();
    } else if (code.isDouble()) {
      const double d = code.toDouble();
      if (!std::isfinite(d)) co_return AppVersion{};
      version.code = static_cast<qint64>(std::trunc(d));
    } else if (!code.isNull()) {
      co_return AppVersion{};
    }
    const HostValue name = map.value(host::vpn::key::name);
    if (name.isString()) {
      version.name = name.toString();
    } else if (!name.isNull()) {
      co_return AppVersion{};
    }
    co_return version;
  } catch (const std::exception &) {
    co_return AppVersion{};
  }
}

QCoro::Task<QString> VpnBridge::kernelLog() {
  try {
    const ChannelResult r = co_await call(host::vpn::neLog);
    if (r.isError()) co_return QStringLiteral("读取失败:") + r.describe();
    if (r.isNotImplemented()) co_return QStringLiteral("读取失败:") + r.describe();
    const std::optional<QString> text = textOf(r.value());
    if (!text) co_return QStringLiteral("(空)");
    co_return *text;
  } catch (const TypeMismatch &) {
    co_return QStringLiteral("读取失败:") + QStringLiteral("answer is not a text");
  } catch (const std::exception &e) {
    co_return QStringLiteral("读取失败:") + QString::fromUtf8(e.what());
  }
}

QCoro::Task<QString> VpnBridge::crashLog() {
  try {
    const ChannelResult r = co_await call(host::vpn::readCrashLog);
    if (!r.isValue()) co_return QString();
    co_return textOf(r.value()).value_or(QString());
  } catch (const TypeMismatch &) {
    co_return QString();
  } catch (const std::exception &) {
    co_return QString();
  }
}

QCoro::Task<std::optional<QString>> VpnBridge::status() {
  try {
    const ChannelResult r = co_await call(host::vpn::status);
    if (!r.isValue()) co_return std::nullopt;
    co_return textOf(r.value());
  } catch (const TypeMismatch &) {
    co_return std::nullopt;
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

QCoro::Task<bool> VpnBridge::setUrlTestMode(QString mode) {
  try {
    const HostValue args = HostValue::map({{host::vpn::arg::mode, mode}});
    const ChannelResult r = co_await call(host::vpn::setUrlTestMode, args);
    co_return r.isValue();
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<bool> VpnBridge::setUrlTestTargets(QString targets) {
  try {
    const HostValue args = HostValue::map({{host::vpn::arg::targets, targets}});
    const ChannelResult r = co_await call(host::vpn::setUrlTestTargets, args);
    co_return r.isValue();
  } catch (const std::exception &) {
    co_return false;
  }
}

}  // namespace quillon
