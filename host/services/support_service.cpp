/*
 * Turns the app's request for a support chat into one web address and hands it to an opener. The
 * open call passes through three stages in order: the argument types are checked, the address is
 * built, and the opener is called. A wrong type is answered as an error, while a missing site id
 * or an unusable page address is answered as a plain false. The handlers work from a copy of the
 * opener, not from the service object.
 */
#include "services/support_service.h"

#include "core/host_methods.h"

#include <QDesktopServices>
#include <QStringList>

#include <cstdio>

namespace quillon {

namespace {

using namespace Qt::StringLiterals;
namespace arg = host::support::arg;

// Keys and values fully percent-encoded, so "+", "&" or "=" in an e-mail or a
// plan name arrive as they are.
QString queryItem(const QString &key, const QString &value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(key)) + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Why the arguments cannot be used, or "" when their types fit.
QString argsProblem(const HostValue &args) {
  if (!args.isMap()) return u"open takes a map"_s;
  for (QStringView key : {arg::websiteId, arg::greetBase, arg::email, arg::nickname}) {
    const HostValue v = args.value(key);
    if (!v.isNull() && !v.isString()) return key.toString() + u" must be a text"_s;
  }
  const HostValue meta = args.value(arg::meta);
  if (meta.isNull()) return {};
  if (!meta.isMap()) return u"meta must be a map of texts"_s;
  for (const HostValue &v : meta.toMap())
    if (!v.isString()) return u"meta must be a map of texts"_s;
  return {};
}

}  // namespace

SupportService::SupportService(UrlOpener opener) : opener_(std::move(opener)) {
  // Calling an empty std::function throws, so the default is filled in before install can copy it.
  if (!opener_) opener_ = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

std::optional<QUrl> SupportService::chatUrl(const HostValue &args) {
  // Types are checked again here because this function is public and can be called without the
  // handler's own check.
  if (!argsProblem(args).isEmpty()) return std::nullopt;
  const QString websiteId = args.value(arg::websiteId).toString().trimmed();
  if (websiteId.isEmpty()) return std::nullopt;
  QUrl url(args.value(arg::greetBase).toString().trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) return std::nullopt;

  QStringList items;
  if (url.hasQuery()) items << url.query(QUrl::FullyEncoded);
  items << queryItem(u"website_id"_s, websiteId);
  for (QStringView key : {arg::email, arg::nickname}) {
    const QString value = args.value(key).toString();
    if (!value.isEmpty()) items << queryItem(key.toString(), value);
  }
  const HostValue::Map meta = args.value(arg::meta).toMap();
  for (auto it = meta.cbegin(); it != meta.cend(); ++it)
    items << queryItem(u"meta."_s + it.key(), it.value().toString());
  // The items are encoded already, so they are set in strict mode; a malformed query leaves the
  // address invalid, which the next line catches.
  url.setQuery(items.join(u'&'), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

void SupportService::install(HostEndpoint &endpoint) const {
  using namespace host;
  const UrlOpener opener = opener_;
  endpoint.on(kSupportChannel, support::open, [opener](const HostCall &call, HostReply reply) {
    const QString problem = argsProblem(call.args);
    if (!problem.isEmpty()) {
      reply.error(u"bad_args"_s, problem);
      return;
    }
    const std::optional<QUrl> url = chatUrl(call.args);
    if (!url) {
      std::fprintf(stderr, "quillon-host: support chat not opened: no site id or no http(s) page address\n");
      reply.value(false);
      return;
    }
    reply.value(opener(*url));
  });
  // The browser keeps no chat session of ours; nothing to forget.
  endpoint.on(kSupportChannel, support::reset, [](const HostCall &, HostReply reply) { reply.value(); });
}

}  // namespace quillon
