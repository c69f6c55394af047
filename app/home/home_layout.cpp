/*
 * Works out the home screen's breakpoints, heights, status pill and short texts from the values
 * passed in. The functions keep no state and do not depend on each other, so they can be called in
 * any order; only the texts come from outside, through the current language.
 */
#include "home/home_layout.h"

#include "airport_api.h"
#include "l10n/loc.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillon {

HomeLayout homeLayoutFor(const HomeLayoutInput &in) {
  HomeLayout l;
  l.wide = in.width >= HomeLayout::kWideFrom;
  l.tight = in.height < HomeLayout::kTightBelow;
  l.panel = in.panel;
  l.full = l.wide && in.panel && in.session;
  l.fill = l.full;
  // Height 800 gives 644; below 156 it stays 0 and from 1056 on it stops at 900.
  l.connectFill = l.wide ? std::clamp(in.height - 156, 0.0, 900.0) : 0.0;
  l.maxWidth = static_cast<int>(l.wide ? HomeLayout::kMaxWidthWide : HomeLayout::kMaxWidthNarrow);
  return l;
}

qreal homeBottomPadding(bool hasBottomNav, qreal bottomInset) {
  qreal pad = 24;
  // An inset of 34 gives 24 + 64 + 26 = 114; without an inset it is 88.
  if (hasBottomNav) pad += 64 + (bottomInset > 0 ? bottomInset - 8 : 0);
  return pad;
}

std::optional<HomePill> homePillFor(const AirportSession *session, qint64 nowSecs) {
  if (session == nullptr) return std::nullopt;
  if (planHasNone(*session)) return HomePill{L()->mePlanNone(), false};
  const ExpiryKind kind = expiryKind(session->expiredAt);
  // An expiry that cannot be read is no ground for a "valid" stamp.
  if (kind == ExpiryKind::unknown) return std::nullopt;
  if (kind == ExpiryKind::date) {
    const qint64 left = *session->expiredAt - nowSecs;
    if (left < 0) return HomePill{L()->mePlanExpired(), false};
    // Whole days, rounded down: 7 days and 23 hours still count as 7 and warn, a full 8 days do
    // not.
    if (left / 86400 <= 7) return HomePill{L()->homePlanExpiring(), false};
  }
  return HomePill{L()->homePlanValid(), true};
}

RightColumnFill rightColumnFill(qreal height, bool tight) {
  RightColumnFill f;
  f.devices = tight ? 95 : 138;
  // Height 577, not tight, leaves 577 - 138 - 36 = 403, so the cards get 140, 150 and 113. Too
  // little height gives zero, never a negative share.
  const qreal shared = std::max(0.0, height - f.devices - 3 * 12);
  f.node = shared * 140 / 403;
  f.sub = shared * 150 / 403;
  f.speed = shared * 113 / 403;
  return f;
}

bool topBarChipCompact(qreal nameWidth, qreal chipFullWidth, qreal available) {
  return nameWidth + 39 + 8 + chipFullWidth > available;
}

QString homeFooterOneLine(const QString &message) {
  static const QRegularExpression breaks(QStringLiteral("\\s*\\n+\\s*"));
  QString out = message;
  out.replace(breaks, QStringLiteral(" "));
  return out;
}

std::optional<QString> homeDeviceText(bool panel, std::optional<int> alive, std::optional<int> limit) {
  if (!panel || !alive) return std::nullopt;
  // A limit of 0 is shown as no limit: the count stands alone.
  if (limit && *limit > 0) return L()->homeDevicesCount(*alive, *limit);
  return L()->homeDevicesCountOnly(*alive);
}

}  // namespace quillon
