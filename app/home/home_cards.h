// The home screen's cards: the connect card, the current node, the
// subscription, the devices, the traffic rates and the routing-mode block,
// with the small pieces they share (segmented bar, update chip, gradient
// button, info dialog). Each is built once and updated with setModel().
//
//   auto *node = new NodeCard(this);
//   node->setOnTap([this] { openNodeSheet(); });
//   node->setModel({.header = L()->homeCurrentServer(), .nodeName = c->nodeName(), .delayMs = d});
//   auto *card = new ConnectCard(button, {modeChoice}, this);
//   card->setModel({.title = c->statusText(), .status = c->status, .subtitle = sub});
#pragma once

#include "core/host_methods.h"
#include "home/home_widgets.h"

#include <QAbstractButton>
#include <QPainterPath>
#include <QPointer>

#include <QCoro/QCoroTask>

namespace quillon {

class ConnectionSeal;
class InkResponse;
class SealLogo;
class Spinner;
class SqueezeScope;
class SqueezeGap;

// ================================================================ connect card

struct ConnectCardModel {
  QString title;                         // the controller's status text
  QString status = host::vpn::state::disconnected.toString();  // drives the seal
  QString subtitle;
  qreal sealSize = 118;
  qreal fillHeight = 0;  // 0: as tall as its content
  qreal maxSqueeze = 0;
  bool operator==(const ConnectCardModel &) const = default;
};

class FadeTitle;
class ToneFade;

// The seal, the status title, the subtitle, the connect button and the extra
// rows under squeeze gaps.
class ConnectCard : public BrandCard {
  Q_OBJECT
 public:
  ConnectCard(QWidget *button, const QList<QWidget *> &extraRows, QWidget *parent = nullptr);
  void setModel(const ConnectCardModel &model);
  const ConnectCardModel &model() const { return model_; }
  ConnectionSeal *seal() const { return seal_; }
  SqueezeScope *scope() const { return scope_; }
  QWidget *titleView() const;
  bool titleFading() const;
  TextView *subtitleView() const { return subtitle_; }
  QWidget *button() const { return button_; }

 private:
  ConnectCardModel model_;
  ConnectionSeal *seal_;
  FadeTitle *title_;
  TextView *subtitle_;
  ToneFade *subtitleTone_;
  QWidget *button_;
  SqueezeScope *scope_;
  QVBoxLayout *column_;
  QList<QSpacerItem *> flex_;
};

// ================================================================ node card

struct NodeCardModel {
  QString header;
  QString nodeName;
  std::optional<QString> regionCode;
  QString subLine;
  std::optional<int> delayMs;
  bool pending = false;
  bool detailed = false;
  bool fill = false;
  bool operator==(const NodeCardModel &) const = default;
};

class NodeCard : public BrandCard {
  Q_OBJECT
 public:
  explicit NodeCard(QWidget *parent = nullptr);
  void setModel(const NodeCardModel &model);
  const NodeCardModel &model() const { return model_; }
  QString shownName() const { return name_->text(); }
  QString delayWordShown() const;

 private:
  NodeCardModel model_;
  PartsColumn *column_;
  TextView *header_;
  TextView *change_;
  RegionBadge *region_;
  TextView *name_;
  TextView *sub_;
  DelayBadge *pillBadge_;
  QWidget *detail_;
  IconView *signal_;
  DelayBadge *plainBadge_;
  TextView *word_;
};

// ================================================================ update chip

// The refresh chip: the icon (a spinner while busy) and, unless compact, the
// label; runs its action only when enabled and not busy.
class UpdateSubChip : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr qreal kMaxLabel = 132;
  explicit UpdateSubChip(QWidget *parent = nullptr);
  void setOnTap(std::function<void()> onTap);
  void setState(bool busy, bool enabled);
  void setCompact(bool compact);
  void setBoxHeight(qreal height);
  bool busy() const { return busy_; }
  bool active() const { return enabled_ && !busy_; }
  bool compact() const { return compact_; }
  QString label() const;
  // The width the chip needs with its label; infinite when the label alone is
  // wider than 132 px (the chip is then always compact).
  static qreal fullWidth(bool busy);
  // The rule of fullWidth for a label this wide.
  static qreal fullWidthFor(qreal labelWidth);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void apply();
  qreal contentLeft() const;
  void placeSpinner();
  std::function<void()> onTap_;
  bool busy_ = false;
  bool enabled_ = true;
  bool compact_ = false;
  qreal height_ = 30;
  Spinner *spinner_;
  InkResponse *ring_;  // the keyboard focus ring only
};

// ================================================================ subscription card

struct HomeSubCardModel {
  bool busy = false;
  bool updateEnabled = true;
  QString planTitle;
  QString used;
  QString total;
  double usedFraction = 0;
  int serverCount = 0;
  std::optional<QString> expiryLine;
  bool autoUpdateOn = false;
  bool fill = false;
  bool operator==(const HomeSubCardModel &) const = default;
};

// How the title row fits width w: T the title's width, M the manage text's
// (+ 8; 0 without manage), C the chip's full width (0 without update), D the
// chevron (18; 0 without manage).
struct TitleRowPlan {
  bool compact = false;
  bool showManage = false;
  bool operator==(const TitleRowPlan &) const = default;
};
TitleRowPlan titleRowPlan(qreal w, qreal t, qreal m, qreal c, qreal d, bool hasUpdate);

// The bar's colour and filled share for a used fraction.
struct UsageBar {
  qreal filled;  // 0..1
  bool warn;     // 0.9 and above
};
UsageBar usageBar(double fraction);

class SubTitleRow;
class UsageBarView;

class HomeSubCard : public BrandCard {
  Q_OBJECT
 public:
  explicit HomeSubCard(QWidget *parent = nullptr);
  void setOnUpdate(std::function<void()> onUpdate);
  void setOnManage(std::function<void()> onManage);
  void setModel(const HomeSubCardModel &model);
  const HomeSubCardModel &model() const { return model_; }
  UpdateSubChip *chip() const;
  bool manageShown() const;
  UsageBar bar() const { return usageBar(model_.usedFraction); }

 private:
  HomeSubCardModel model_;
  bool hasUpdate_ = false;
  bool hasManage_ = false;
  PartsColumn *column_;
  SubTitleRow *titleRow_;
  TextView *plan_;
  TextView *count_;
  TextView *used_;
  TextView *total_;
  UsageBarView *bar_;
  QWidget *expiryRow_;
  TextView *expiry_;
  TextView *auto_;
};

// ================================================================ device card

struct DeviceCardModel {
  int online = 0;
  std::optional<int> limit;  // none or below 1: no limit known
  bool detailed = false;
  bool fill = false;
  bool operator==(const DeviceCardModel &) const = default;
};

// What the device card says for a count and a limit.
struct DeviceView {
  QString count;
  QString state;
  QString limit;
  bool full = false;  // limit known and nothing left: warning icon and colour
};
DeviceView deviceView(int online, std::optional<int> limit);

class DeviceCard : public BrandCard {
  Q_OBJECT
 public:
  explicit DeviceCard(std::function<void()> onHelp, QWidget *parent = nullptr);
  void setModel(const DeviceCardModel &model);
  const DeviceCardModel &model() const { return model_; }
  DeviceView shown() const { return deviceView(model_.online, model_.limit); }

 private:
  DeviceCardModel model_;
  PartsColumn *column_;
  TextView *header_;
  TextView *help_;
  TextView *count_;
  TextView *sub_;
  QWidget *detail_;
  IconView *stateIcon_;
  TextView *state_;
  TextView *limit_;
};

// ================================================================ traffic rates

// The sparkline's path in a w x h box; empty for fewer than 2 samples or an
// empty box. `closed` adds the area down to the bottom edge.
QPainterPath sparklinePath(const QList<qint64> &history, qreal w, qreal h, bool closed = false);

class Sparkline : public QWidget {
  Q_OBJECT
 public:
  explicit Sparkline(Tone color, QWidget *parent = nullptr);
  void setHistory(const QList<qint64> &history);
  const QList<qint64> &history() const { return history_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Tone color_;
  QList<qint64> history_;
};

struct SpeedCardsModel {
  QString downText;
  QString upText;
  QList<qint64> downHistory;
  QList<qint64> upHistory;
  bool wide = false;
  bool fill = false;
  bool operator==(const SpeedCardsModel &) const = default;
};

class SpeedHalf;

class SpeedCards : public BrandCard {
  Q_OBJECT
 public:
  explicit SpeedCards(QWidget *parent = nullptr);
  void setModel(const SpeedCardsModel &model);
  const SpeedCardsModel &model() const { return model_; }
  Sparkline *downLine() const;

 private:
  SpeedCardsModel model_;
  SpeedHalf *down_;
  SpeedHalf *up_;
};

// ================================================================ mode block

struct Segment {
  Icon icon;
  QString label;
  QString value;
};

// Equal segments on a soft box; a tap on any segment, the selected one too,
// calls the change action with its value.
class SegmentedBar : public QWidget {
  Q_OBJECT
 public:
  SegmentedBar(QList<Segment> segments, int labelLines = 1, QWidget *parent = nullptr);
  ~SegmentedBar() override;
  void setSegments(QList<Segment> segments);
  void setSelected(const QString &value);
  void setOnChange(std::function<void(const QString &)> onChange);
  QString selected() const { return selected_; }
  int count() const { return int(segments_.size()); }
  QRectF segmentRect(int index) const;
  // Bars of one width that stand together as one picker (a column) draw
  // their labels at one size.
  static void shareLabelSize(const QList<SegmentedBar *> &bars);
  // The size its labels are drawn at now (labels of two or more lines).
  qreal labelSize() const { return labelSize(width()); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;

 private:
  void syncAnimations(bool animate);
  void activate(int index);
  qreal segmentHeight(int width) const;
  // The largest size, to the floor, at which every word of its labels fits a
  // segment of a bar `width` wide; and that of every bar it stands with.
  qreal ownLabelSize(int width) const;
  qreal labelSize(int width) const;
  // `label` ready to wrap in `inner` at `size`: a word that does not fit even
  // at the floor is cut with "…" rather than split or clipped.
  QString wrappable(const QString &label, qreal size, qreal inner, bool *cut = nullptr) const;
  QList<Segment> segments_;
  QList<QPointer<SegmentedBar>> together_;
  QList<bool> cut_;  // whether each label was drawn cut
  int labelLines_;
  QString selected_;
  int focusIndex_ = 0;
  bool focusByKey_ = false;
  std::function<void(const QString &)> onChange_;
  QList<KitAnimation *> shown_;  // how selected each segment looks, 0..1
};

// "Routing rules" and its value, as far apart as the width allows.
class RulesSourceRow : public QAbstractButton {
  Q_OBJECT
 public:
  explicit RulesSourceRow(QWidget *parent = nullptr);
  void setValue(const QString &value);
  QString value() const { return value_; }
  void setOnTap(std::function<void()> onTap);
  bool wraps(int width) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  QString value_;
  std::function<void()> onTap_;
  InkResponse *ink_;
};

struct ModeChoiceModel {
  QString label;
  QString mode;
  std::optional<QString> globalDescription;
  std::optional<QString> rulesValue;  // none: no rules-source row
  bool operator==(const ModeChoiceModel &) const = default;
};

// The routing-mode block: label and help, the segments, then the rules row or
// the Global description.
class ModeChoice : public QWidget {
  Q_OBJECT
 public:
  explicit ModeChoice(QWidget *parent = nullptr);
  void setOnChange(std::function<void(const QString &)> onChange);
  void setOnHelp(std::function<void()> onHelp);
  void setOnRules(std::function<void()> onRules);
  void setModel(const ModeChoiceModel &model);
  const ModeChoiceModel &model() const { return model_; }
  SegmentedBar *bar() const { return bar_; }
  RulesSourceRow *rulesRow() const { return rules_; }
  QAbstractButton *helpButton() const { return help_; }
  TextView *description() const { return desc_; }
  // Rebuilds the segments' labels from the catalogue.
  void retranslate();

 private:
  ModeChoiceModel model_;
  TextView *label_;
  QAbstractButton *help_;
  SegmentedBar *bar_;
  SqueezeGap *rulesGap_;
  RulesSourceRow *rules_;
  SqueezeGap *descGap_;
  TextView *desc_;
};

// ================================================================ small pieces

// The subscription-URL row's button: white label on the accent gradient;
// without an action at 60 % opacity and inert.
class MiniGradientButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit MiniGradientButton(const QString &label, QWidget *parent = nullptr);
  void setOnTap(std::function<void()> onTap);
  void setLabel(const QString &label);
  bool tappable() const { return static_cast<bool>(onTap_); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  std::function<void()> onTap_;
  InkResponse *ink_;
};

// The brand seal of the narrow top bar.
SealLogo *makeBrandMark(qreal size = 30, QWidget *parent = nullptr);

// A one-button message dialog over `context`; ends when it is closed.
QCoro::Task<> showInfoDialog(QWidget *context, QString title, QString body, QString okLabel = {});

}  // namespace quillon
