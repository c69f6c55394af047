/*
 * Reads, writes and deletes named text items by calling the host over a method channel. The item
 * calls check the name first, pack their arguments in a map and turn the host's answer into a
 * result; read, write and remove are the same calls with the name fixed to kItemName. Reads and
 * deletes stop waiting at their limits, while a write waits for the host, so a caller that needs a
 * bound must add its own.
 */
#include "services/secret_store.h"

#include "core/async.h"
#include "core/host_value.h"
#include "core/method_channel.h"

#include <stdexcept>

namespace quillon {

namespace {

QCoro::Task<ChannelResult> invokeSecret(QStringView method, HostValue args) {
  MethodChannel channel(host::kSecretChannel);
  co_return co_await channel.invoke(method, args);
}

SecretStore::ReadResult readResult(SecretStore::Outcome outcome, QString value = {}) {
  SecretStore::ReadResult out;
  out.outcome = outcome;
  out.value = std::move(value);
  return out;
}

}  // namespace

void SecretStore::checkName(QStringView name) {
  bool ok = !name.isEmpty() && name.size() <= 64;
  for (QChar c : name) {
    const char16_t u = c.unicode();
    if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_')) ok = false;
  }
  if (!ok) throw std::invalid_argument("name: Must match [a-z0-9_]{1,64}");
}

QCoro::Task<SecretStore::ReadResult> SecretStore::readItem(QString name) {
  checkName(name);
  const HostValue args = HostValue::map({{host::secret::arg::name, name}});
  const std::optional<ChannelResult> r = co_await withTimeout(invokeSecret(host::secret::get, args), kReadLimit);
  // An empty optional is a timeout, so it is tested before r is dereferenced.
  if (!r || !r->isValue()) co_return readResult(Outcome::Failed);
  const HostValue &v = r->value();
  // A number or a map is not absence: it falls through to Failed below, so a caller does not take
  // the name for free.
  if (v.isNull() || (v.isString() && v.toString().isEmpty())) co_return readResult(Outcome::Absent);
  if (!v.isString()) co_return readResult(Outcome::Failed);
  co_return readResult(Outcome::Value, v.toString());
}

QCoro::Task<bool> SecretStore::writeItem(QString name, QString value) {
  checkName(name);
  const HostValue args = HostValue::map({{host::secret::arg::name, name}, {host::secret::arg::value, value}});
  const ChannelResult r = co_await invokeSecret(host::secret::set, args);
  // An answer that is not a bool, such as null or text, counts as not stored.
  co_return r.isValue() && r.value().isBool() && r.value().toBool();
}

QCoro::Task<> SecretStore::removeItem(QString name) {
  checkName(name);
  const HostValue args = HostValue::map({{host::secret::arg::name, name}});
  co_await withTimeout(invokeSecret(host::secret::remove, args), kDeleteLimit);
}

QCoro::Task<std::optional<QString>> SecretStore::read() {
  const ReadResult r = co_await readItem(kItemName.toString());
  if (r.outcome != Outcome::Value) co_return std::nullopt;
  co_return r.value;
}

QCoro::Task<bool> SecretStore::write(QString value) { co_return co_await writeItem(kItemName.toString(), value); }

QCoro::Task<> SecretStore::remove() { co_await removeItem(kItemName.toString()); }

}  // namespace quillon
