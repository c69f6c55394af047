/*
 * Builds the settings page once and then refreshes it in place. State flows one way: viewModel()
 * gathers the current values, settingsViewModel() turns them into texts, margins and rows, and
 * apply() pushes those into widgets that build() made and filed by row key. Clicks run the other
 * way, from a row's key to a handler that changes the controller, the store or a notifier, after
 * which apply() runs again. The handlers that wait are coroutines started with spawn(), and those
 * that touch the page after a wait go through guarded(). build() has to run before the first
 * apply().
 */
#include "settings_page.h"

#include "account/logout_flow.h"
#include "appearance.h"
#include "core/async.h"
#include "diag_log.h"
#include "home/diagnostics.h"
#include "l10n/loc.h"
#include "services/vpn_bridge.h"
#include "services/vpn_controller.h"
#include "store.h"
#include "support_entry.h"
#include "terminal_proxy.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/icons.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/shell_chrome.h"
#include "ui/snack_bar.h"
#include "ui/terminal_proxy_dialog.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "website_entry.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillon {

// ---------------------------------------------------------------- view model

QString settingsVersionText(int code, const QString &name) {
  // No name gives no text even when a code is known; settingsViewModel() and showAbout() test for
  // that empty text. Name 1.2.0 with code 45 gives "1.2.0 (45)", and with code 0 just "1.2.0".
  if (name.isEmpty()) return QString();
  if (code <= 0) return name;
  return name + QStringLiteral(" (") + QString::number(code) + u')';
}

// Depends on nothing but its inputs, the text catalogue and the page's width limit, so the same
// inputs in the same language give the same model. The row keys set here are matched again in
// iconFor(), in build()'s action table and in apply(), so renaming one means changing it there
// too.
SettingsViewModel settingsViewModel(const SettingsInputs &in) {
  SettingsViewModel m;
  m.wide = in.width >= SettingsPage::kWideFrom;
  m.title = L()->setPrefsTitle();
  // Left empty on a narrow page, where apply() hides the header that would show it.
  if (m.wide) m.subtitle = L()->setPrefsSub(in.appName);
  const int side = m.wide ? 28 : 16;
  // Order is left, top, right, bottom. A narrow page above a bottom bar gets 16, 12, 16, 110, the
  // large bottom margin letting the last card scroll clear of the bar; a wide page without one
  // gets 28, 22, 28, 28.
  m.padding = QMargins(side, m.wide ? 22 : 12, side, in.bottomNav ? 110 : 28);
  m.headerGap = m.wide ? 20 : 14;

  m.cards[0] = {
      {QStringLiteral("settings-appearance"), L()->setAppearanceTitle(), L()->setAppearanceSub(), in.appearance}};
  // The fields run key, title, subtitle, value, toggle, on. A toggle row needs the empty value
  // spelled out to reach the last two; the other rows stop early and keep the defaults.
  m.cards[1] = {
      {QStringLiteral("settings-auto-reconnect"),
       L()->setAutoReconnectTitle(),
       L()->setAutoReconnectSub(),
       {},
       true,
       in.autoReconnect},
      {QStringLiteral("settings-auto-fastest"),
       L()->setAutoFastestTitle(),
       L()->nodesAutoSub(),
       {},
       true,
       in.autoFastest},
      {QStringLiteral("settings-terminal-proxy"), L()->setTerminalProxyTitle(), in.terminalSubtitle},
      {QStringLiteral("settings-language"), L()->settingsLanguage(), L()->setLanguageSub(), in.language},
  };
  // Collected in a list because its first two rows are optional. build() makes widgets just for
  // the rows present at that moment, and apply() neither adds nor hides rows later, so visibility
  // has to be settled when the page is constructed.
  QList<SettingsRowModel> about;
  if (in.supportVisible)
    about.append({QStringLiteral("settings-support"), L()->setSupportTitle(), L()->setSupportSub()});
  // The website row reads the same in every language.
  if (in.websiteVisible)
    about.append({QStringLiteral("settings-website"), QStringLiteral("前往官网"), QStringLiteral("在浏览器中打开")});
  about.append({QStringLiteral("settings-diagnostics"), L()->settingsDiagLog(), L()->settingsDiagLogSub()});
  // The version arrives after the page is built, so the app name stands alone until then. Version
  // "1.2.0 (45)" then reads as the name followed by "  ·  v1.2.0 (45)".
  const QString aboutSub = in.version.isEmpty() ? in.appName : in.appName + QStringLiteral("  ·  v") + in.version;
  about.append({QStringLiteral("settings-about"), L()->setAbout(), aboutSub, L()->setAboutDetail()});
  m.cards[2] = about;
  m.cards[3] = {{QStringLiteral("settings-logout"), L()->meLogout(), L()->setLogoutSub()}};
  return m;
}

// ---------------------------------------------------------------- rows

namespace {

// Returned by reference so that setLogoutFlow() can replace it. The one instance is shared by all
// pages in the process and starts as runLogout.
SettingsPage::LogoutFlow &logoutFlow() {
  static SettingsPage::LogoutFlow flow = runLogout;
  return flow;
}

Icon iconFor(const QString &key) {
  static const QHash<QString, Icon> icons = {
      {QStringLiteral("settings-appearance"), icons::tune},
      {QStringLiteral("settings-auto-reconnect"), icons::refresh},
      {QStringLiteral("settings-auto-fastest"), icons::bolt},
      {QStringLiteral("settings-terminal-proxy"), icons::terminal},
      {QStringLiteral("settings-language"), icons::translate},
      {QStringLiteral("settings-support"), icons::supportAgent},
      {QStringLiteral("settings-website"), icons::publicGlobe},
      {QStringLiteral("settings-diagnostics"), icons::receiptLong},
      {QStringLiteral("settings-about"), icons::infoOutline},
      {QStringLiteral("settings-logout"), icons::logout},
  };
  // A key without an entry still gets an icon, so a forgotten entry shows up as the general
  // settings icon and not as an error.
  return icons.value(key, icons::settings);
}

// One line of 13 px semi-bold text, at most 150 px wide, shrunk to fit: the
// values of one page draw at one size, not below the least text size, and
// what does not fit even then is cut with "…".
class FitValue : public QWidget {
 public:
  static constexpr int kMax = 150;
  explicit FitValue(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Maximum makes the size hint the upper limit for the width: the layout may squeeze the value
    // on a narrow page but doesn't stretch it, and the texts beside it take the spare room.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }
  // Gives each value a list of the others, without itself. Clearing first lets it be called again
  // with another set. The lists hold QPointers, so a destroyed peer is skipped and not followed.
  static void share(const QList<FitValue *> &values) {
    for (FitValue *v : values) {
      v->peers_.clear();
      for (FitValue *other : values)
        if (other != v) v->peers_.append(other);
    }
  }
  void setText(const QString &text) {
    // apply() runs on each resize and sends the same texts again; leaving early spares a new
    // layout and a repaint of all peers.
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    setVisible(!text.isEmpty());
    updateGeometry();
    update();
    // A longer or shorter text can change the size the peers have to draw at, though nothing in
    // them changed.
    updatePeers();
  }
  QString text() const { return text_; }
  // The size it draws at: the least its shown peers and it fit at.
  qreal drawnSize() const {
    // Sizes of 13, 12 and 11 among three shown values make all three draw at 11. Hidden peers
    // don't count. Visibility is asked relative to the window, so the result holds even before the
    // window itself is shown.
    qreal size = ownSize();
    for (const QPointer<FitValue> &p : peers_)
      if (p && p->isVisibleTo(p->window())) size = std::min(size, p->ownSize());
    return size;
  }
  QSize sizeHint() const override {
    // Measured at the full 13 px and not at the drawn size; otherwise shrinking would narrow the
    // hint, which would shrink the text again. A text 80.2 px wide asks for 81, one of 190 px for
    // 150.
    const QFontMetricsF fm(font13());
    return {int(std::ceil(qMin<qreal>(fm.horizontalAdvance(text_), kMax))), int(std::ceil(fm.height()))};
  }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    QWidget::resizeEvent(event);
    updatePeers();
  }
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont f = withPixelSize(font13(), drawnSize());
    p.setFont(f);
    p.setPen(QColor::fromRgba(kPalette().inkSoft));
    const QString shown = elideLine(this, QFontMetricsF(f), text_, width());
    p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, shown);
    // The pointer rests on the row, which takes the taps: it shows a cut value whole.
    const QString tip = shown == text_ ? QString() : text_;
    // An empty tip clears one left from when the text was cut. Comparing first keeps repeated
    // paints from sending a tooltip change each time.
    if (QWidget *row = parentWidget(); row != nullptr && row->toolTip() != tip) row->setToolTip(tip);
  }

 private:
  static QFont font13() { return appFont(13, 600); }
  // Worked out anew from the current width and text, with nothing cached, which is why both
  // setText() and resizeEvent() have to repaint the peers.
  qreal ownSize() const { return fittingSize(font13(), text_, width(), 0); }
  void updatePeers() {
    // A repaint is enough, since the size hint doesn't depend on the drawn size. Asking for a new
    // layout here could make the values resize one another in a loop.
    for (const QPointer<FitValue> &p : peers_)
      if (p) p->update();
  }

  QString text_;
  QList<QPointer<FitValue>> peers_;
};

// A whole row acting as one button. The model's toggle flag decides at construction whether it
// ends in a switch or in a value with a chevron, and that can't change later; apply() refreshes
// the texts and the state. Its texts, switch, value and chevron let the mouse through, so a click
// on them lands on the row.
class SettingsRow : public KitButton {
 public:
  SettingsRow(const SettingsRowModel &model, QWidget *parent) : KitButton(parent), toggle_(model.toggle) {
    setObjectName(model.key);
    // Rows shrink with the window; their texts wrap.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    ink()->setShape(InkResponse::rounded(6));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(16);
    row->addWidget(new IconSquare(iconFor(model.key), 42, 20, 10, this), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new TextView(QString(), TextStyle{15, 700, 0, 0, kInk}, this);
    subtitle_ = new TextView(QString(), TextStyle{12, 400, 0, 1.35, paletteTone(&AppPalette::inkSoft)}, this);
    for (QWidget *w : {static_cast<QWidget *>(title_), static_cast<QWidget *>(subtitle_)})
      w->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    if (toggle_) {
      switch_ = new Switch(this);
      switch_->setCheckable(true);
      // The switch only displays. A click goes to the row, whose handler changes the setting, and
      // the switch moves when apply() brings the new state back.
      switch_->setAttribute(Qt::WA_TransparentForMouseEvents);
      // Keeps the row a single stop for the Tab key.
      switch_->setFocusPolicy(Qt::NoFocus);
      row->addWidget(switch_, 0, Qt::AlignVCenter);
    } else {
      value_ = new FitValue(this);
      row->addWidget(value_, 0, Qt::AlignVCenter);
      auto *chevron = new IconView(icons::chevronRight, 20, paletteTone(&AppPalette::inkSoft), this);
      chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
      row->addWidget(chevron, 0, Qt::AlignVCenter);
    }
    // Has to come last, as it fills the children created above, whose texts start out empty.
    apply(model);
  }

  void apply(const SettingsRowModel &m) {
    title_->setText(m.title);
    subtitle_->setText(m.subtitle);
    setAccessibleName(m.title);
    setAccessibleDescription(m.subtitle);
    // Set only on a real change, because apply() runs far more often than the setting changes.
    if (switch_ && switch_->isChecked() != m.on) switch_->setChecked(m.on);
    if (value_) value_->setText(m.value);
  }

  bool isOn() const { return switch_ && switch_->isChecked(); }
  TextView *title() const { return title_; }
  TextView *subtitle() const { return subtitle_; }
  FitValue *value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Just the ink is drawn here; the button base draws no frame or label, and the children paint
    // themselves on top.
    ink()->paint(p, QRectF(rect()));
  }

 private:
  bool toggle_;
  TextView *title_;
  TextView *subtitle_;
  // Exactly one of switch_ and value_ is set, so a null pointer tells which kind of row this is.
  Switch *switch_ = nullptr;
  FitValue *value_ = nullptr;
};

// A glass card of rows with an indented line between every two.
QWidget *makeCard(const QList<QWidget *> &rows) {
  auto *card = new GlassPanel;
  card->setRadius(8);
  auto *column = new QVBoxLayout(card);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(0);
  for (int i = 0; i < rows.size(); ++i) {
    // One line fewer than there are rows, so the card with the single logout row gets none.
    if (i > 0) {
      auto *line = new Divider(card);
      // 72 is the row's left margin 14, the icon square's 42 and the spacing 16, which starts the
      // line where the texts start. The 14 on the right matches the row's margin.
      line->setIndent(72, 14);
      column->addWidget(line);
    }
    // The rows come in without a parent; the layout makes them children of the card, which then
    // owns them.
    column->addWidget(rows[i]);
  }
  return card;
}

// One choice of a picker: a radio mark and the label.
class ChoiceRow : public KitButton {
 public:
  ChoiceRow(const QString &label, bool selected, QWidget *parent)
      : KitButton(parent), label_(label), selected_(selected) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    ink()->setShape(InkResponse::rounded(6));
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  bool selected() const { return selected_; }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font());
    // paintEvent() takes 52 px of the width for the mark and the margins, so 60 leaves 8 px to
    // spare: a 100 px label asks for 160 px and gets 108 to draw in.
    return {int(std::ceil(fm.horizontalAdvance(label_))) + 60, 46};
  }
  // Lets a narrow dialog squeeze the row below its label's width; the label is then cut with "…".
  QSize minimumSizeHint() const override { return {120, 46}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ink()->paint(p, QRectF(rect()));
    // Centred vertically: a row 46 px high puts the 20 px mark at y 13.
    const QRectF mark(12, (height() - 20) / 2.0, 20, 20);
    const QColor soft = QColor::fromRgba(kPalette().inkSoft);
    if (selected_) {
      p.setPen(QPen(kAccent(), 2));
      p.setBrush(Qt::NoBrush);
      // The 2 px pen runs along the middle of the outline, so moving it in by 1 keeps the ring
      // inside the 20 px square. The dot below, moved in by 5, is 10 px across.
      p.drawEllipse(mark.adjusted(1, 1, -1, -1));
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent());
      p.drawEllipse(mark.adjusted(5, 5, -5, -5));
    } else {
      p.setPen(QPen(soft, 2));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(mark.adjusted(1, 1, -1, -1));
    }
    // Chosen before the text is cut, since the bold face of the selected row is wider and the cut
    // has to be measured in the font that is drawn.
    const QFont f = appFont(15, selected_ ? 700 : 500);
    p.setFont(f);
    p.setPen(selected_ ? kInk() : soft);
    // Text starts 12 px after the mark, which ends at 32, and stops 8 px before the right edge: 44
    // + 8 = 52.
    const QRectF text(44, 0, width() - 52, height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, elideLine(this, QFontMetricsF(f), label_, text.width()));
  }

 private:
  QString label_;
  bool selected_;
};

struct Choice {
  QString label;
  // What the dialog returns for this row, and also the tail of the row's object name, so answers
  // have to differ within one picker. Both pickers here use "system" for following the system.
  QString answer;
  bool selected = false;
};

// A picker dialog; answers the chosen row's answer, none on cancel or a scrim tap.
QCoro::Task<std::optional<QString>> showChoiceDialog(QWidget *context, QString title, QList<Choice> choices,
                                                     QString name) {
  // Captures by reference, which holds because the title, choices and name are by-value parameters
  // kept in this coroutine's frame until the dialog is answered. Turning them into references
  // would leave the builder depending on the caller.
  std::function<QWidget *(RouteHandle<QString>)> builder = [&](RouteHandle<QString> h) -> QWidget * {
    auto *list = new QWidget;
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const Choice &c : choices) {
      auto *row = new ChoiceRow(c.label, c.selected, list);
      row->setObjectName(QStringLiteral("choice-") + c.answer);
      // The click handler outlives this loop, so it gets its own copy and not a reference to the
      // choice.
      const QString answer = c.answer;
      QObject::connect(row, &QAbstractButton::clicked, row, [h, answer] { h.close(answer); });
      column->addWidget(row);
    }
    auto *cancel = new GlassDialogAction(L()->cancel(), [h] { h.dismiss(); });
    cancel->setObjectName(QStringLiteral("choice-cancel"));
    auto *dialog = new GlassDialog(title, list, {cancel});
    dialog->setObjectName(name);
    return dialog;
  };
  QCoro::Task<std::optional<QString>> shown = showGlassDialog<QString>(context, std::move(builder));
  co_return co_await std::move(shown);
}

}  // namespace

// ---------------------------------------------------------------- the page

void SettingsPage::setLogoutFlow(LogoutFlow flow) { logoutFlow() = std::move(flow); }

SettingsPage::SettingsPage(const BrandConfig &config, std::function<void()> onLoggedOut, VpnController *controller,
                           QWidget *parent)
    : QWidget(parent), config_(config), onLoggedOut_(std::move(onLoggedOut)), controller_(controller) {
  setObjectName(QStringLiteral("settingsPage"));
  build();
  // The controller may be null, here and throughout the page. Naming this as the context drops the
  // connection along with the page.
  if (controller) connect(controller, &VpnController::changed, this, [this] { apply(); });
  connect(&paletteNotifier(), &PaletteNotifier::changed, this, [this] { apply(); });
  // Queued: the root view puts the new catalogue in first.
  connect(
      &localeNotifier(), &LocaleNotifier::changed, this, [this] { apply(); }, Qt::QueuedConnection);
  apply();
  // Not waited for: the page shows at once and the about row gains its version when the answer
  // comes.
  spawn(loadVersion());
}

SettingsPage::~SettingsPage() = default;

// Reads the live values on each call; only the version is kept in the page, since it is fetched
// asynchronously. Without a controller both switches read as on.
SettingsViewModel SettingsPage::viewModel() const {
  SettingsInputs in;
  in.appName = config_.appName;
  in.supportVisible = SupportEntry::visible(config_);
  in.websiteVisible = WebsiteEntry::visible(config_);
  // The controller acts on these switches, so the page shows its values.
  in.autoReconnect = controller_ ? controller_->autoReconnectOn() : true;
  in.autoFastest = controller_ ? controller_->autoFastest : true;
  in.terminalSubtitle = terminalProxySubtitle(controller_);
  in.appearance = appearanceLabel();
  in.language = localeLabel(localeNotifier().value());
  in.version = version_;
  in.width = width();
  in.bottomNav = ShellChrome::hasBottomNavOf(this);
  return settingsViewModel(in);
}

void SettingsPage::build() {
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("settingsScroll"));
  // Makes the column as wide as the view, so with the horizontal bar off long texts wrap instead
  // of running out to the side.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->viewport()->setAutoFillBackground(false);
  column_ = new QWidget;
  column_->setAutoFillBackground(false);
  layout_ = new QVBoxLayout(column_);
  layout_->setSpacing(0);

  // Only the titles, the rows and a first gap are taken from this model. The width may still
  // change, so margins and the choice of title are left to apply().
  const SettingsViewModel m = viewModel();
  header_ = new PageHeader(m.title, m.subtitle);
  narrowTitle_ = new TextView(m.title, TextStyle{22, 800, 0, 0, kInk});
  narrowTitle_->setObjectName(QStringLiteral("settingsNarrowTitle"));
  layout_->addWidget(header_);
  layout_->addWidget(narrowTitle_);
  // This gap is the third item of the layout, and apply() finds it by index 2. Anything inserted
  // before it means changing that index.
  layout_->addSpacing(m.headerGap);

  // Turns a row key into its click handler. The last return is the fallback and signs the user
  // out, so a new row needs its own line above it.
  auto action = [this](const QString &key) -> std::function<void()> {
    if (key == u"settings-appearance") return [this] { spawn(pickAppearance()); };
    // The new value is the opposite of what the controller holds at the moment of the click, not
    // of what the switch shows.
    if (key == u"settings-auto-reconnect")
      return [this] { toggleAutoReconnect(!(controller_ ? controller_->autoReconnectOn() : true)); };
    if (key == u"settings-auto-fastest")
      return [this] { spawn(toggleAutoFastest(!(controller_ ? controller_->autoFastest : true))); };
    if (key == u"settings-terminal-proxy") return [this] { spawn(showTerminalProxy()); };
    if (key == u"settings-language") return [this] { spawn(pickLanguage()); };
    if (key == u"settings-support") return [this] { spawn(openSupport()); };
    if (key == u"settings-website") return [this] { spawn(openWebsite()); };
    if (key == u"settings-diagnostics") return [this] { spawn(showDiagnostics()); };
    if (key == u"settings-about") return [this] { spawn(showAbout()); };
    return [this] { spawn(logout()); };
  };
  // The rows' titles draw at one size, and so do their subtitles and their
  // values: one that must shrink to fit takes its neighbours with it.
  auto *titles = new TextSizeGroup(this);
  auto *subtitles = new TextSizeGroup(this);
  QList<FitValue *> values;
  // Four is the number of cards settingsViewModel() fills; both have to change together.
  for (int c = 0; c < 4; ++c) {
    QList<QWidget *> rows;
    for (const SettingsRowModel &r : m.cards[c]) {
      auto *row = new SettingsRow(r, nullptr);
      titles->add(row->title());
      subtitles->add(row->subtitle());
      if (row->value() != nullptr) values.append(row->value());
      connect(row, &QAbstractButton::clicked, this, action(r.key));
      // Only SettingsRow objects may go in here, because apply() casts the entries back without
      // checking.
      rows_.insert(r.key, row);
      rows.append(row);
    }
    cards_[c] = makeCard(rows);
    new PaperDrop(cards_[c], c);
    if (c > 0) layout_->addSpacing(14);
    layout_->addWidget(cards_[c]);
  }
  // Needs the values of all cards, so it waits until the loop is done.
  FitValue::share(values);
  layout_->addStretch(1);
  // Comes after the layout is set and filled, as QScrollArea expects, and hands the column over to
  // the scroll area.
  scroll_->setWidget(column_);
}

// The one place that brings the widgets up to date. It is cheap to repeat and changes no setting,
// so any handler or signal may call it, provided build() has run.
void SettingsPage::apply() {
  const SettingsViewModel m = viewModel();
  header_->setVisible(m.wide);
  narrowTitle_->setVisible(!m.wide);
  header_->setTitle(m.title);
  header_->setSubtitle(m.subtitle);
  narrowTitle_->setText(m.title);
  // The header's double rule reaches below its box.
  layout_->setContentsMargins(m.padding);
  if (QLayoutItem *gap = layout_->itemAt(2); gap && gap->spacerItem()) {
    gap->spacerItem()->changeSize(0, m.headerGap + (m.wide ? PageHeader::kRuleReach : 0));
    // A spacer that changes size doesn't tell its layout; without this the old gap would stay
    // until something else caused a new layout.
    layout_->invalidate();
  }
  for (const QList<SettingsRowModel> &card : m.cards)
    for (const SettingsRowModel &r : card)
      if (auto *row = static_cast<SettingsRow *>(rows_.value(r.key))) row->apply(r);
}

void SettingsPage::resizeEvent(QResizeEvent *) {
  // The page has no layout of its own, so the scroll area is sized by hand. The refresh after it
  // is needed because crossing kWideFrom swaps the title, margins and gap.
  scroll_->setGeometry(rect());
  apply();
}

void SettingsPage::showEvent(QShowEvent *) {
  ShellChrome::follow(this, chrome_, [this] { apply(); });
  apply();
}

void SettingsPage::snack(const QString &text) { SnackBar::show(this, text); }

QCoro::Task<> SettingsPage::loadVersion() {
  const AppVersion v = co_await guarded(this, VpnBridge::appVersion());
  // Without a name the about row keeps showing just the app name and the about dialog a dash.
  if (v.name.isEmpty()) co_return;
  version_ = settingsVersionText(int(v.code), v.name);
  apply();
}

void SettingsPage::toggleAutoReconnect(bool on) {
  // The controller first: turning it off cancels a pending reconnect at once.
  if (controller_) controller_->setAutoReconnect(on);
  // The switch moves now, from the controller's value, and doesn't wait for the write below, which
  // runs on its own.
  apply();
  spawn(Store::setAutoReconnect(on));
}

// Makes no apply() call itself: the switch follows at the next refresh, such as the one the
// controller's changed signal runs.
QCoro::Task<> SettingsPage::toggleAutoFastest(bool on) {
  if (!controller_) co_return;
  co_await guarded(this, controller_->setAutoFastest(on));
}

QCoro::Task<> SettingsPage::showTerminalProxy() {
  const std::optional<bool> copied = co_await guarded(this, showTerminalProxyDialog(this, controller_));
  // A dialog closed without an answer counts as not copied, so no message appears.
  if (copied.value_or(false)) snack(L()->setTerminalProxyCopied());
}

QCoro::Task<> SettingsPage::pickAppearance() {
  // While the system is followed only its row is marked, although the palette in use also matches
  // one of the others.
  const bool follows = appearanceFollowsSystem();
  const QString current = kPalette().id;
  QList<Choice> choices{{L()->setAppearanceSystem(), QStringLiteral("system"), follows}};
  // Paired with allPalettes() by position, so the order has to match and a fourth palette needs a
  // fourth label here.
  const QString labels[3] = {L()->setAppearanceValue(), L()->setAppearanceCloud(), L()->setAppearanceNight()};
  int i = 0;
  for (const AppPalette *palette : allPalettes())
    choices.append({labels[i++], palette->id, !follows && palette->id == current});
  const std::optional<QString> answer = co_await guarded(
      this, showChoiceDialog(this, L()->setAppearanceTitle(), choices, QStringLiteral("appearancePicker")));
  if (!answer) co_return;
  if (*answer == u"system") {
    // A QCoro task starts running when it is called, not when it is awaited, which leaves room for
    // the refresh between the two.
    QCoro::Task<> stored = applyFollowSystem();
    apply();  // the new palette is already shown
    co_await guarded(this, std::move(stored));
  } else {
    QCoro::Task<> stored = applyPalette(paletteById(*answer));
    apply();
    co_await guarded(this, std::move(stored));
  }
}

QCoro::Task<> SettingsPage::pickLanguage() {
  // No value means the system's language is followed; then the first row is marked and the
  // comparison below marks no other.
  const std::optional<AppLocale> chosen = localeNotifier().value();
  const QString chosenTag = chosen ? localeToTag(*chosen) : QString();
  QList<Choice> choices{{L()->settingsLanguageFollowSystem(), QStringLiteral("system"), !chosen}};
  for (const SupportedLocale &s : appLocales())
    choices.append({s.label, s.tag, chosen && localeToTag(s.locale) == chosenTag});
  const std::optional<QString> answer = co_await guarded(
      this, showChoiceDialog(this, L()->settingsLanguage(), choices, QStringLiteral("languagePicker")));
  if (!answer) co_return;
  // Stored first, then shown: a restart never comes up in another language.
  if (*answer == u"system") {
    // Not guarded, since nothing of the page is touched afterwards: the change of language is
    // finished even if the page goes away during the write. The page's texts follow through the
    // queued locale connection.
    co_await Store::setLocale(QString());
    localeNotifier().setValue(std::nullopt);
  } else {
    const QString tag = *answer;
    co_await Store::setLocale(tag);
    localeNotifier().setValue(localeFromTag(tag));
  }
}

QCoro::Task<> SettingsPage::openWebsite() {
  // Ignores further taps while an opening is under way. The flag is set before the first wait, so
  // a second tap can't slip in between.
  if (openingSite_) co_return;
  openingSite_ = true;
  apply();
  snack(L()->setOpeningWebsite());
  const QString opened = co_await guarded(this, WebsiteEntry::open(config_));
  openingSite_ = false;
  apply();
  if (opened.isEmpty()) snack(L()->setOpenWebsiteFailed());
}

QCoro::Task<> SettingsPage::openSupport() { co_await SupportEntry::open(this, config_); }

QCoro::Task<> SettingsPage::showDiagnostics() { co_await Diagnostics::show(this); }

QCoro::Task<> SettingsPage::showAbout() {
  const QString body =
      config_.appName + u'\n' + (version_.isEmpty() ? QStringLiteral("—") : QStringLiteral("v") + version_);
  const QString title = L()->setAbout();
  // Title and body are captured by reference and stay alive in this coroutine's frame, which lasts
  // until the dialog is closed.
  std::function<QWidget *(RouteHandle<bool>)> builder = [&](RouteHandle<bool> h) -> QWidget * {
    auto *ok = new GlassDialogAction(L()->ok(), [h] { h.close(true); }, {.primary = true});
    auto *dialog = new GlassDialog(title, GlassDialog::text(body), {ok});
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    return dialog;
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(this, std::move(builder));
  co_await guarded(this, std::move(shown));
}

QCoro::Task<> SettingsPage::logout() {
  // A copy, so that setLogoutFlow() can replace the shared function while this one is still
  // running.
  const LogoutFlow flow = logoutFlow();
  if (!flow) {
    DiagLog::add(QStringLiteral("设置页: 退出登录流程未接上"));
    co_return;
  }
  // The flow outlives this page when it signs out; nothing here runs after it.
  co_await flow(QPointer<QWidget>(this), onLoggedOut_, controller_);
}

}  // namespace quillon
