/*
 * Reads icon files from the Qt resources as painter paths and fills them with a colour.
 * IconPainter::path looks a name up in one shared cache; on a miss loadIcon reads the file, picks
 * out the path data and has PathReader turn it into an outline. IconPainter::paint scales that
 * outline from a 24-unit grid to the wanted square, and both widgets end there from their paint
 * events. A file that is missing or fails to parse becomes an empty path, which is cached like a
 * good one and paints nothing.
 */
#include "ui/icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>

#include <cmath>
#include <optional>

// Stands outside the namespace because Q_INIT_RESOURCE declares a function where it is used, and
// inside quillon that name would not link. The static local runs it once, on the first icon load.
static void initIconResources() {
  static const bool done = [] {
    Q_INIT_RESOURCE(quillon_icons);
    return true;
  }();
  (void)done;
}

namespace quillon {

namespace icons {
// Kept by hand: a constant declared in the header but left out here still paints, but goes unseen
// by code that walks this list.
const QList<Icon> &all() {
  static const QList<Icon> list{home,
                                publicGlobe,
                                descriptionOutlined,
                                cardMembership,
                                receiptLong,
                                settings,
                                helpOutline,
                                chevronRight,
                                expandMore,
                                supportAgent,
                                errorOutline,
                                checkCircleOutline,
                                infoOutline,
                                check,
                                checkCircle,
                                powerSettings,
                                warning,
                                warningOutline,
                                cancel,
                                close,
                                devices,
                                description,
                                altRoute,
                                language,
                                refresh,
                                sync,
                                schedule,
                                history,
                                arrowDownward,
                                arrowUpward,
                                signal,
                                dns,
                                cloudDownload,
                                speed,
                                campaign,
                                wifiOff,
                                cloudOff,
                                textFields,
                                lan,
                                settingsEthernet,
                                apps,
                                add,
                                deleteOutline,
                                tune,
                                bolt,
                                terminal,
                                translate,
                                logout,
                                mailOutline,
                                markEmailRead,
                                lockOutline,
                                lockReset,
                                redeem,
                                workspacePremium,
                                inbox,
                                replay,
                                wallet,
                                payments,
                                tv,
                                shield,
                                sell};
  return list;
}
}  // namespace icons

namespace {

// Single use: the cursor i_ only moves forward and the path is not reset, so make a new reader for
// each string. It holds a view, so the text must outlive it.
class PathReader {
 public:
  explicit PathReader(QStringView d) : d_(d) {}

  // Each round runs one command with one set of operands. "M4 19v-9q0-.475.213-.9" moves to (4,
  // 19), draws up to (4, 10), then curves by way of (4, 9.525) to (4.213, 9.1). Empty data gives
  // an empty path, not a failure.
  std::optional<QPainterPath> read() {
    QChar cmd;
    while (true) {
      skipSeparators();
      if (i_ >= d_.size()) break;
      const QChar c = d_[i_];
      // Anything but a letter repeats the last command with new numbers. Close is barred from
      // repeating since it consumes nothing, so the loop would stand still on a number after it.
      if (c.isLetter()) {
        cmd = c;
        ++i_;
      } else if (cmd.isNull() || cmd == u'Z' || cmd == u'z') {
        return std::nullopt;  // numbers without a command
      }
      if (!step(cmd)) return std::nullopt;
      // Further coordinate pairs after a move are lines.
      if (cmd == u'M') cmd = u'L';
      // The relative form stays relative: "m1 1 2 2" moves to (1, 1) and draws to (3, 3).
      if (cmd == u'm') cmd = u'l';
    }
    return path_;
  }

 private:
  void skipSeparators() {
    while (i_ < d_.size() && (d_[i_].isSpace() || d_[i_] == u',')) ++i_;
  }

  // Takes the longest number at the cursor, as path data may run numbers together: ".475.213"
  // splits at the second dot and "0-.475" at the minus. After a failure the cursor may have moved,
  // which is harmless because the whole parse is given up.
  std::optional<qreal> number() {
    skipSeparators();
    const qsizetype start = i_;
    if (i_ < d_.size() && (d_[i_] == u'-' || d_[i_] == u'+')) ++i_;
    bool digits = false;
    while (i_ < d_.size() && d_[i_].isDigit()) ++i_, digits = true;
    if (i_ < d_.size() && d_[i_] == u'.') {
      ++i_;
      while (i_ < d_.size() && d_[i_].isDigit()) ++i_, digits = true;
    }
    if (!digits) return std::nullopt;
    // The exponent is taken only when a digit follows; otherwise the cursor stays on the letter.
    if (i_ < d_.size() && (d_[i_] == u'e' || d_[i_] == u'E')) {
      qsizetype j = i_ + 1;
      if (j < d_.size() && (d_[j] == u'-' || d_[j] == u'+')) ++j;
      if (j < d_.size() && d_[j].isDigit()) {
        i_ = j;
        while (i_ < d_.size() && d_[i_].isDigit()) ++i_;
      }
    }
    bool ok = false;
    const qreal v = d_.mid(start, i_ - start).toDouble(&ok);
    if (!ok) return std::nullopt;
    return v;
  }

  // x and y are read in separate statements to fix their order. Relative points add cur_, which
  // the curve commands leave alone until all their points are read, so each is an offset from
  // where the curve starts.
  bool point(bool relative, QPointF &out) {
    const auto x = number();
    const auto y = number();
    if (!x || !y) return false;
    out = relative ? cur_ + QPointF(*x, *y) : QPointF(*x, *y);
    return true;
  }

  // Reads all operands before touching the path, so a failed command adds nothing to it. Commands
  // other than curves clear lastControl_, so a smooth curve after them has nothing to mirror.
  bool step(QChar cmd) {
    const bool rel = cmd.isLower();
    switch (cmd.toUpper().unicode()) {
      case u'M': {
        QPointF p;
        if (!point(rel, p)) return false;
        path_.moveTo(p);
        cur_ = start_ = p;
        lastControl_.reset();
        return true;
      }
      case u'L': {
        QPointF p;
        if (!point(rel, p)) return false;
        path_.lineTo(p);
        cur_ = p;
        lastControl_.reset();
        return true;
      }
      case u'H': {
        const auto x = number();
        if (!x) return false;
        cur_.setX(rel ? cur_.x() + *x : *x);
        path_.lineTo(cur_);
        lastControl_.reset();
        return true;
      }
      case u'V': {
        const auto y = number();
        if (!y) return false;
        cur_.setY(rel ? cur_.y() + *y : *y);
        path_.lineTo(cur_);
        lastControl_.reset();
        return true;
      }
      case u'C': {
        QPointF c1, c2, p;
        if (!point(rel, c1) || !point(rel, c2) || !point(rel, p)) return false;
        path_.cubicTo(c1, c2, p);
        cur_ = p;
        lastControl_ = {c2, true};
        return true;
      }
      case u'S': {
        QPointF c2, p;
        if (!point(rel, c2) || !point(rel, p)) return false;
        // Mirrors the previous cubic's second control point about the current point, so the curves
        // join smoothly: at (10, 10) with control (8, 6) it gives (12, 14). After anything but a
        // cubic, the current point itself serves.
        const QPointF c1 = (lastControl_ && lastControl_->cubic) ? 2 * cur_ - lastControl_->at : cur_;
        path_.cubicTo(c1, c2, p);
        cur_ = p;
        lastControl_ = {c2, true};
        return true;
      }
      case u'Q': {
        QPointF c, p;
        if (!point(rel, c) || !point(rel, p)) return false;
        path_.quadTo(c, p);
        cur_ = p;
        lastControl_ = {c, false};
        return true;
      }
      case u'T': {
        QPointF p;
        if (!point(rel, p)) return false;
        const QPointF c = (lastControl_ && !lastControl_->cubic) ? 2 * cur_ - lastControl_->at : cur_;
        path_.quadTo(c, p);
        cur_ = p;
        // Stores the mirrored point, so a run of T commands goes on mirroring from one to the
        // next.
        lastControl_ = {c, false};
        return true;
      }
      case u'Z':
        path_.closeSubpath();
        // A relative command after a close counts from the subpath's start: in "M4 4h6v6zm2 2" the
        // last move lands on (6, 6), not (12, 12).
        cur_ = start_;
        lastControl_.reset();
        return true;
      // Arcs end here too, so an outline that uses them is rejected as a whole.
      default: return false;
    }
  }

  // The flag keeps the curve kinds apart: S mirrors only a cubic's control point, T only a
  // quadratic's.
  struct Control {
    QPointF at;
    bool cubic;
  };

  QStringView d_;
  qsizetype i_ = 0;
  QPainterPath path_;
  QPointF cur_;
  QPointF start_;
  std::optional<Control> lastControl_;
};

// All or nothing: one path that fails to parse empties the whole icon, rather than leaving it
// partly drawn.
QPainterPath loadIcon(QStringView name) {
  initIconResources();
  QFile file(QStringLiteral(":/assets/icons/") + name + QStringLiteral(".svg"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString svg = QString::fromUtf8(file.readAll());
  // The whitespace before d keeps attributes that merely end in d, such as id, from matching.
  static const QRegularExpression pathData(QStringLiteral(R"re(<path[^>]*\sd="([^"]*)")re"));
  QPainterPath out;
  // Winding is SVG's default rule. QPainterPath starts with odd-even, which would cut holes where
  // outlines of the same direction overlap.
  out.setFillRule(Qt::WindingFill);
  for (auto it = pathData.globalMatch(svg); it.hasNext();) {
    bool ok = false;
    const QPainterPath p = IconPainter::parseSvgPath(it.next().capturedView(1), &ok);
    if (!ok) return {};
    out.addPath(p);
  }
  return out;
}

}  // namespace

QPainterPath IconPainter::parseSvgPath(QStringView data, bool *ok) {
  std::optional<QPainterPath> p = PathReader(data).read();
  if (ok != nullptr) *ok = p.has_value();
  if (!p) return {};
  p->setFillRule(Qt::WindingFill);
  return *p;
}

// The key is a copy of the name, so the cache does not depend on the caller's text. There is no
// lock: keep calls on one thread.
QPainterPath IconPainter::path(Icon icon) {
  static QHash<QString, QPainterPath> cache;
  const QString key = icon.name.toString();
  auto it = cache.constFind(key);
  if (it == cache.constEnd()) it = cache.insert(key, loadIcon(icon.name));
  return *it;
}

void IconPainter::paint(QPainter &p, const QRectF &box, Icon icon, const QColor &color) {
  const QPainterPath outline = path(icon);
  if (outline.isEmpty()) return;
  const qreal side = std::min(box.width(), box.height());
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Translating before scaling keeps the offset in the box's units. A 30 x 20 box at the origin
  // gives side 20, an offset of (5, 0) and a scale of 20/24.
  p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  p.scale(side / 24.0, side / 24.0);
  p.fillPath(outline, color);
  p.restore();
}

// Lets mouse events through to the widget below, so an icon inside a button does not swallow its
// clicks. A fractional size rounds the widget up, 17.5 to 18, while the icon is still painted at
// 17.5 from the top left.
IconView::IconView(Icon icon, qreal size, Tone color, QWidget *parent)
    : QWidget(parent), icon_(icon), size_(size), color_(std::move(color)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
}

// Needs no new layout, as the widget's size does not depend on the icon.
void IconView::setIcon(Icon icon) {
  if (icon == icon_) return;
  icon_ = icon;
  update();
}

void IconView::setColor(Tone color) {
  color_ = std::move(color);
  update();
}

QSize IconView::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_));
  return {side, side};
}

void IconView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // The tone is called at each paint, so a changed colour shows at the next repaint. An empty tone
  // falls back to ink.
  IconPainter::paint(p, QRectF(0, 0, size_, size_), icon_, color_ ? color_() : kInk());
}

IconSquare::IconSquare(Icon icon, int side, qreal iconSize, qreal radius, QWidget *parent)
    : QWidget(parent), icon_(icon), iconSize_(iconSize), radius_(radius) {
  setFixedSize(side, side);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconSquare::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kAccentSoft());
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
  // One offset serves both axes because the widget is fixed square: side 40 with a 22 icon gives
  // 9.
  const qreal at = (width() - iconSize_) / 2;
  IconPainter::paint(p, QRectF(at, at, iconSize_, iconSize_), icon_, kAccent());
}

}  // namespace quillon
