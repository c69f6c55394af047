/*
 * Collects the signed-in account's details from the store and hands them to the support bridge,
 * with a snack bar when no chat opens. SupportEntry::open() reads e-mail and session, fromJson()
 * reduces the session to a few typed facts, and _meta() turns those into the text map.
 * SupportTextLink is the button in front of it: a click spawns open(), and both its visibility and
 * its size depend on whether the brand has a chat id.
 */
#include "support_entry.h"

#include "core/async.h"
#include "l10n/loc.h"
#include "net_client.h"
#include "services/support_bridge.h"
#include "store.h"
#include "ui/icons.h"
#include "ui/snack_bar.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QPainter>

#include <cmath>
#include <exception>
#include <limits>

namespace quillon {

namespace {

using Json = nlohmann::ordered_json;

// An integer from a number or a numeric text (a fraction is truncated).
std::optional<qint64> integerOf(const Json &value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      // is_number_integer() is true for unsigned values too, so those above the qint64 maximum are
      // refused here before the cast.
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return static_cast<qint64>(u);
    }
    return value.get<std::int64_t>();
  }
  double d = 0;
  if (value.is_number_float()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    bool ok = false;
    // Text goes through a double: " 12.9 " gives 12 and "-3.7" gives -3, while "abc" gives
    // nullopt. Whole numbers beyond 2^53 may lose their last digits.
    d = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Casting a double that doesn't fit is undefined, so NaN, infinity and sizes above 9.0e18 (just
  // under 2^63) stop here.
  if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
  return static_cast<qint64>(std::trunc(d));
}

}  // namespace

SupportSessionFacts SupportSessionFacts::fromJson(const Json &session) {
  SupportSessionFacts f;
  if (!session.is_object()) return f;
  if (auto it = session.find("planName"); it != session.end() && it->is_string())
    f.planName = QString::fromStdString(it->get<std::string>());
  if (auto it = session.find("used"); it != session.end()) f.used = integerOf(*it).value_or(0);
  if (auto it = session.find("total"); it != session.end()) f.total = integerOf(*it).value_or(0);
  // Unlike the two counters, an unreadable expiry stays empty rather than becoming 0.
  if (auto it = session.find("expiredAt"); it != session.end()) f.expiredAt = integerOf(*it);
  return f;
}

bool SupportEntry::visible(const BrandConfig &config) { return !config.crispId.isEmpty(); }

QString SupportEntry::_gb(qint64 bytes) {
  // The divisor is 2^30, so 1610612736 bytes read "1.50 GB".
  return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

QString SupportEntry::_nickname(const QString &email) {
  const qsizetype at = email.indexOf(u'@');
  return at < 0 ? email : email.left(at);
}

QString SupportEntry::_dayKey(const QDateTime &local) {
  const QDate d = local.date();
  return QString::number(d.year()) + u'-' + QStringLiteral("%1").arg(d.month(), 2, 10, QChar(u'0')) + u'-' +
         QStringLiteral("%1").arg(d.day(), 2, 10, QChar(u'0'));
}

QMap<QString, QString> SupportEntry::_meta(const BrandConfig &config,
                                           const std::optional<SupportSessionFacts> &session) {
  QMap<QString, QString> meta;
  meta.insert(QStringLiteral("client"), kClientUserAgent());
  meta.insert(QStringLiteral("brand"), config.appName);
  if (session) {
    meta.insert(QStringLiteral("plan"), session->planName.isEmpty() ? QStringLiteral("无套餐") : session->planName);
    meta.insert(QStringLiteral("traffic_used"), _gb(session->used));
    meta.insert(QStringLiteral("traffic_total"), _gb(session->total));
    // A missing, zero or negative expiry is shown as unlimited, not as a day around 1970.
    if (!session->expiredAt || *session->expiredAt < 1) {
      meta.insert(QStringLiteral("expire"), QStringLiteral("长期"));
    } else {
      meta.insert(QStringLiteral("expire"), _dayKey(QDateTime::fromSecsSinceEpoch(*session->expiredAt).toLocalTime()));
    }
  }
  return meta;
}

// The arguments are taken by value because the coroutine outlives the click that started it. The
// QPointer turns null if the widget is destroyed during a wait.
QCoro::Task<> SupportEntry::open(QPointer<QWidget> context, BrandConfig config) {
  bool opened = false;
  try {
    const QString email = co_await Store::getEmail();
    const std::optional<Json> stored = co_await Store::getSession();
    std::optional<SupportSessionFacts> session;
    // Without a stored session the map carries just client and brand.
    if (stored) session = SupportSessionFacts::fromJson(*stored);
    opened = co_await SupportBridge::open(email, config.crispGreetBase, _meta(config, session), _nickname(email),
                                          config.crispId);
  } catch (const std::exception &) {
    // An exception and a refusal by the bridge end the same way, in the snack bar below.
    opened = false;
  }
  if (!opened && context) SnackBar::show(context.data(), L()->meSupportUnavailable());
}

// ---------------------------------------------------------------- SupportTextLink

SupportTextLink::SupportTextLink(BrandConfig config, QWidget *parent)
    : QToolButton(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("supportTextLink"));
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setIconSize(QSize(18, 18));
  setText(L()->meSupportLoginTrouble());
  setFont(appFont(13));
  setVisible(SupportEntry::visible(config_));
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker): QPointer's null test makes the analyser doubt `this`
  connect(this, &QToolButton::clicked, this, [this] { spawn(SupportEntry::open(QPointer<QWidget>(this), config_)); });
}

QSize SupportTextLink::sizeHint() const {
  // An empty hint, so a layout that asks anyway reserves no room.
  if (!SupportEntry::visible(config_)) return QSize(0, 0);
  const QFontMetricsF fm(font());
  // With an 18 px icon and a text 80.3 px wide this is 18 + 6 + 80.3 + 8 = 112.3, rounded up to
  // 113 so the text isn't cut.
  const qreal w = iconSize().width() + kGap + fm.horizontalAdvance(text()) + 2 * kPadding;
  return {static_cast<int>(std::ceil(w)), std::max(iconSize().height(), static_cast<int>(std::ceil(fm.height()))) + 12};
}

// The kit's look: the help icon and the text in soft ink, read at paint time.
void SupportTextLink::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = QColor::fromRgba(kPalette().inkSoft);
  const QFontMetricsF fm(font());
  const qreal textW = fm.horizontalAdvance(text());
  const qreal total = iconSize().width() + kGap + textW;
  // Icon, gap and text are centred as one group, so a wider button gains equal space on both
  // sides.
  qreal x = (width() - total) / 2;
  const qreal mid = height() / 2.0;
  IconPainter::paint(p, QRectF(x, mid - iconSize().height() / 2.0, iconSize().width(), iconSize().height()),
                     icons::helpOutline, ink);
  x += iconSize().width() + kGap;
  p.setFont(font());
  p.setPen(ink);
  // drawText() takes the baseline. With ascent 12 and descent 4 it lies 4 px below the middle, and
  // the glyph box reaches 8 px either way.
  p.drawText(QPointF(x, mid + (fm.ascent() - fm.descent()) / 2), text());
  // By now x is the start of the text, so the underline leaves out the icon.
  if (underMouse() || hasFocus()) p.fillRect(QRectF(x, mid + fm.ascent() / 2 + 3, textW, 1), ink);
}

}  // namespace quillon
