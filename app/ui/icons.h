// Icons: Material Symbols outlines (app/assets/icons, Apache-2.0), drawn as
// vector paths filled with a tone, crisp at any size and pixel ratio.
//
//   IconPainter::paint(p, QRectF(0, 0, 20, 20), icons::infoOutline, Qt::white);
//   auto *icon = new IconView(icons::devices, 18, kAccent, this);
//
// To add an icon: put its name in app/assets/icons/icons.list, run
// app/assets/icons/update-icons, and add a constant below.
#pragma once

#include "ui/tokens.h"

#include <QList>
#include <QPainterPath>
#include <QStringView>
#include <QWidget>

namespace quillon {

struct Icon {
  QStringView name;  // the file name under :/assets/icons/, without ".svg"
  bool operator==(const Icon &other) const { return name == other.name; }
};

namespace icons {
// Navigation.
inline constexpr Icon home{u"home-rounded"};
inline constexpr Icon publicGlobe{u"public-rounded"};
inline constexpr Icon descriptionOutlined{u"description-outline"};
inline constexpr Icon cardMembership{u"card-membership-rounded"};
inline constexpr Icon receiptLong{u"receipt-long-rounded"};
inline constexpr Icon settings{u"settings-rounded"};
inline constexpr Icon helpOutline{u"help-outline-rounded"};
inline constexpr Icon chevronRight{u"chevron-right-rounded"};
inline constexpr Icon expandMore{u"expand-more-rounded"};
inline constexpr Icon supportAgent{u"support-agent-rounded"};
// Toasts, badges, states.
inline constexpr Icon errorOutline{u"error-outline-rounded"};
inline constexpr Icon checkCircleOutline{u"check-circle-outline-rounded"};
inline constexpr Icon infoOutline{u"info-outline-rounded"};
inline constexpr Icon check{u"check-rounded"};
inline constexpr Icon checkCircle{u"check-circle-rounded"};
inline constexpr Icon powerSettings{u"power-settings-new-rounded"};
inline constexpr Icon warning{u"warning-rounded"};
inline constexpr Icon warningOutline{u"warning-outline-rounded"};
inline constexpr Icon cancel{u"cancel-rounded"};
inline constexpr Icon close{u"close-rounded"};
// Connection and nodes.
inline constexpr Icon devices{u"devices-rounded"};
inline constexpr Icon description{u"description-outline-rounded"};
inline constexpr Icon altRoute{u"alt-route-rounded"};
inline constexpr Icon language{u"language-rounded"};
inline constexpr Icon refresh{u"refresh-rounded"};
inline constexpr Icon sync{u"sync-rounded"};
inline constexpr Icon schedule{u"schedule-rounded"};
inline constexpr Icon history{u"history-rounded"};
inline constexpr Icon arrowDownward{u"arrow-downward-rounded"};
inline constexpr Icon arrowUpward{u"arrow-upward-rounded"};
inline constexpr Icon signal{u"signal-cellular-alt-rounded"};
inline constexpr Icon dns{u"dns-rounded"};
inline constexpr Icon cloudDownload{u"cloud-download-rounded"};
inline constexpr Icon speed{u"speed-rounded"};
inline constexpr Icon campaign{u"campaign-rounded"};
inline constexpr Icon wifiOff{u"wifi-off-rounded"};
inline constexpr Icon cloudOff{u"cloud-off-rounded"};
// Rules.
inline constexpr Icon textFields{u"text-fields-rounded"};
inline constexpr Icon lan{u"lan-rounded"};
inline constexpr Icon settingsEthernet{u"settings-ethernet-rounded"};
inline constexpr Icon apps{u"apps-rounded"};
inline constexpr Icon add{u"add-rounded"};
inline constexpr Icon deleteOutline{u"delete-outline-rounded"};
// Settings.
inline constexpr Icon tune{u"tune-rounded"};
inline constexpr Icon bolt{u"bolt-rounded"};
inline constexpr Icon terminal{u"terminal-rounded"};
inline constexpr Icon translate{u"translate-rounded"};
inline constexpr Icon logout{u"logout-rounded"};
// Sign-in and sign-up.
inline constexpr Icon mailOutline{u"mail-outline-rounded"};
inline constexpr Icon markEmailRead{u"mark-email-read-outline-rounded"};
inline constexpr Icon lockOutline{u"lock-outline-rounded"};
inline constexpr Icon lockReset{u"lock-reset-rounded"};
inline constexpr Icon redeem{u"redeem-rounded"};
// Shop.
inline constexpr Icon workspacePremium{u"workspace-premium-rounded"};
inline constexpr Icon inbox{u"inbox-rounded"};
inline constexpr Icon replay{u"replay-rounded"};
inline constexpr Icon wallet{u"account-balance-wallet-rounded"};
inline constexpr Icon payments{u"payments-rounded"};
inline constexpr Icon tv{u"tv-rounded"};
inline constexpr Icon shield{u"shield-rounded"};
inline constexpr Icon sell{u"sell-rounded"};

// Every constant above, for checks.
const QList<Icon> &all();
}  // namespace icons

class IconPainter {
 public:
  IconPainter() = delete;

  // The icon's outline on its 24 x 24 grid; empty when the icon is unknown.
  static QPainterPath path(Icon icon);
  static bool exists(Icon icon) { return !path(icon).isEmpty(); }
  // Fills the icon, scaled to the square centred in `box`.
  static void paint(QPainter &p, const QRectF &box, Icon icon, const QColor &color);

  // An SVG path's data ("M4 19v-9q0-.475.213-.9...") as a path; false in `ok`
  // when it holds something else than move, line, curve and close commands.
  static QPainterPath parseSvgPath(QStringView data, bool *ok = nullptr);
};

// A square icon of a fixed size in a tone.
class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(Icon icon, qreal size, Tone color, QWidget *parent = nullptr);

  void setIcon(Icon icon);
  void setColor(Tone color);
  Icon icon() const { return icon_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Icon icon_;
  qreal size_;
  Tone color_;
};

// A rounded square of the soft accent with an accent icon in its middle.
class IconSquare : public QWidget {
  Q_OBJECT
 public:
  IconSquare(Icon icon, int side, qreal iconSize, qreal radius, QWidget *parent = nullptr);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Icon icon_;
  qreal iconSize_;
  qreal radius_;
};

}  // namespace quillon
