/*
 * Opens one of the brand's website addresses in the browser. The open call picks an address by
 * probing the list in parallel, checks that it is a web URL, and hands it to the launcher; an
 * empty string stands for nothing opened. Both the launcher and the probe can be swapped through
 * static slots, and an empty slot means the real one.
 */
#include "website_entry.h"

#include "net_client.h"

#include <QDesktopServices>
#include <QUrl>

#include <exception>
#include <vector>

namespace quillon {

namespace {

QCoro::Task<bool> systemOpen(QString url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) co_return false;
  co_return QDesktopServices::openUrl(parsed);
}

QCoro::Task<bool> realProbe(QString url, Millis limit) { co_return co_await quickProbe(std::move(url), limit); }

WebsiteEntry::Opener &opener() {
  static WebsiteEntry::Opener o;
  return o;
}

WebsiteEntry::Probe &probe() {
  static WebsiteEntry::Probe p;
  return p;
}

// A probe that throws a standard exception counts as no answer, so one bad address does not end
// the whole pick. Both arguments are copies held by the coroutine, which outlives the loop turn
// that started it.
QCoro::Task<bool> safeProbe(WebsiteEntry::Probe fn, QString url) {
  try {
    co_return co_await fn(std::move(url), WebsiteEntry::kProbeLimit);
  } catch (const std::exception &) {
    co_return false;
  }
}

}  // namespace

void WebsiteEntry::setOpener(Opener o) { opener() = std::move(o); }
void WebsiteEntry::setProbe(Probe p) { probe() = std::move(p); }

bool WebsiteEntry::visible(const BrandConfig &config) { return !config.websiteUrls.isEmpty(); }

bool WebsiteEntry::isWebUrl(const QString &url) {
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return false;
  const QString scheme = parsed.scheme().toLower();
  return (scheme == u"http" || scheme == u"https") && !parsed.host().isEmpty();
}

QCoro::Task<bool> WebsiteEntry::launchExternal(QString url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || url.trimmed().isEmpty()) co_return false;
  Opener fn = opener() ? opener() : Opener(systemOpen);
  try {
    co_return co_await fn(std::move(url));
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<QString> WebsiteEntry::pickReachable(QStringList urls) {
  if (urls.isEmpty()) co_return QString();
  if (urls.size() == 1) co_return urls.constFirst();
  Probe fn = probe() ? probe() : Probe(realProbe);
  // Every probe starts now; the pick waits for all of them.
  std::vector<QCoro::Task<bool>> probes;
  probes.reserve(urls.size());
  for (const QString &url : urls) probes.push_back(safeProbe(fn, url));
  QString picked;
  // Awaited in list order, so the order decides and not the speed: with results false, true, true
  // the second address wins even if the third answered first.
  for (qsizetype i = 0; i < urls.size(); ++i) {
    const bool ok = co_await std::move(probes[static_cast<size_t>(i)]);
    if (ok && picked.isEmpty()) picked = urls.at(i);
  }
  // With no answer at all, the first address is still returned.
  if (picked.isEmpty()) picked = urls.first();
  co_return picked;
}

QCoro::Task<QString> WebsiteEntry::open(BrandConfig config) {
  if (config.websiteUrls.isEmpty()) co_return QString();
  const QString url = co_await pickReachable(config.websiteUrls);
  // Only web addresses reach the browser: a mirror can rewrite this list.
  if (!isWebUrl(url)) co_return QString();
  const bool ok = co_await launchExternal(url);
  co_return ok ? url : QString();
}

}  // namespace quillon
