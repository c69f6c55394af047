/*
 * Shows the user's routing rules in a bottom sheet and opens a dialog to add or change one. The
 * sheet draws from its own working copy, rules_: a row tap or the add button leads to edit(), the
 * dialog closes its route with a normalised rule, and edit() puts that into rules_, redraws and
 * starts persist(). Saving hands the list to the controller and reads it back, since cleaning may
 * change it. Because other work can run during each wait, the coroutines check open() afterwards
 * and find a rule again by its value, not by its index.
 */
#include "custom_rules_sheet.h"

#include "core/async.h"
#include "home/home_cards.h"
#include "home/home_widgets.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/ink.h"
#include "ui/surface_effect.h"
#include "ui/text.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

// Opacity of a rule row while the custom rules are switched off.
constexpr qreal kDimmed = 0.45;
constexpr int kRowGap = 8;  // below each row; the focus frame ends above it

Icon kindIcon(RuleKind k) {
  switch (k) {
    case RuleKind::domain: return icons::publicGlobe;
    case RuleKind::keyword: return icons::textFields;
    case RuleKind::ipCidr: return icons::lan;
    case RuleKind::domainFull: return icons::language;
    case RuleKind::port: return icons::settingsEthernet;
    case RuleKind::process: return icons::apps;
  }
  // The switch has no default label, so a compiler that checks enum switches can point at a kind
  // without a case. This return covers a value outside the enumerators.
  return icons::publicGlobe;
}

QString kindLabel(RuleKind k) {
  switch (k) {
    case RuleKind::domain: return L()->rulesKindDomain();
    case RuleKind::keyword: return L()->rulesKindKeyword();
    case RuleKind::ipCidr: return L()->rulesKindIp();
    case RuleKind::domainFull: return L()->rulesKindDomainFull();
    case RuleKind::port: return L()->rulesKindPort();
    case RuleKind::process: return L()->rulesKindProcess();
  }
  return {};
}

QString valueHint(RuleKind k) {
  switch (k) {
    case RuleKind::domain: return L()->rulesValueHintDomain();
    case RuleKind::keyword: return L()->rulesValueHintKeyword();
    case RuleKind::ipCidr: return L()->rulesValueHintIp();
    case RuleKind::domainFull: return L()->rulesValueHintDomainFull();
    case RuleKind::port: return L()->rulesValueHintPort();
    case RuleKind::process: return L()->rulesValueHintProcessMac();
  }
  return {};
}

// An empty result means the kind has no such hint; applyKind() then hides the line instead of
// leaving a blank one.
QString scopeHint(RuleKind k) {
  switch (k) {
    case RuleKind::keyword: return L()->rulesKeywordScopeHint();
    case RuleKind::ipCidr: return L()->rulesIpScopeHint();
    case RuleKind::port: return L()->rulesPortScopeHint();
    case RuleKind::process: return L()->rulesProcessScopeHint();
    case RuleKind::domain:
    case RuleKind::domainFull: return {};
  }
  return {};
}

QString actionLabel(RuleAction a) {
  switch (a) {
    case RuleAction::proxy: return L()->rulesActionProxy();
    case RuleAction::direct: return L()->rulesActionDirect();
    case RuleAction::reject: return L()->rulesActionReject();
  }
  return {};
}

Tone actionTone(RuleAction a) {
  switch (a) {
    case RuleAction::proxy: return kAccent;
    case RuleAction::direct: return kGood;
    case RuleAction::reject: return kDanger;
  }
  return kAccent;
}

// A Tone is called to get its colour, as ActionPill::paintEvent() does, so callers pass the Tone
// on rather than a fixed colour.
Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// Builds an icon and text row with the text still empty. The text view is handed out through the
// first argument so that refresh() can fill it in later; strong selects the warning look.
QWidget *hintRow(TextView **text, bool strong) {
  auto *row = new QWidget;
  auto *h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto *icon = strong ? new IconView(icons::schedule, 16, kWarn) : new IconView(icons::infoOutline, 16, kInkFaint);
  h->addWidget(icon, 0, Qt::AlignTop);
  *text = new TextView(QString(), TextStyle{12.5, strong ? 600 : 400, 0, 1.45, strong ? Tone(kWarn) : inkSoft()});
  h->addWidget(*text, 1);
  return row;
}

// A small rounded label of a rule's action.
class ActionPill : public QWidget {
 public:
  explicit ActionPill(RuleAction action, QWidget *parent = nullptr) : QWidget(parent), action_(action) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // The text width rounded up plus 10 on each side, capped at 110. A label 57.3 wide gives 58 + 20
  // = 78; one 120 wide would need 140, gets 110, and paintEvent() then elides it to 90. The font
  // here must stay the same as the one painted with, or the label is cut or loosely fitted.
  QSize sizeHint() const override {
    const QFontMetricsF fm(appFont(12, 700));
    const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(actionLabel(action_)))) + 20;
    return {std::min(w, 110), static_cast<int>(std::ceil(fm.height())) + 6};
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = actionTone(action_)();
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(c, 0.10));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setPen(c);
    p.setFont(appFont(12, 700));
    // The 20 is the same side padding that sizeHint() adds, so a label below the cap fits without
    // being elided.
    const QString text = elideLine(this, QFontMetricsF(p.font()), actionLabel(action_), width() - 20);
    p.drawText(rect(), Qt::AlignCenter, text);
  }

 private:
  RuleAction action_;
};

// Holds keyboard focus for a dimmed row that takes no action, and frames it
// while focused.
class FocusOnlyRow : public QWidget {
 public:
  // The row sits above an empty strip of bottomInset pixels that belongs to this widget. The strip
  // stands in for spacing between rows, so the focus frame has to leave it out.
  FocusOnlyRow(QWidget *row, int bottomInset, QWidget *parent = nullptr) : QWidget(parent), inset_(bottomInset) {
    setObjectName(QStringLiteral("focusOnlyRow"));
    setFocusPolicy(Qt::StrongFocus);
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, bottomInset);
    v->addWidget(row);
    // Also covers the row's children, so a press on the delete button goes to this widget, which
    // merely takes the focus.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    SurfaceEffect::of(this)->setInFront(
        [this](QPainter &p, const QRectF &box) {
          if (!hasFocus()) return;
          p.setRenderHint(QPainter::Antialiasing);
          p.setPen(QPen(kAccent(), 2));
          p.setBrush(Qt::NoBrush);
          // Pulled in by 1 so that the stroke, 2 wide, is not clipped at the edge. With an inset
          // of 8 and a box 58 high, the line is centred at 58 - 1 - 8 = 49 and ends at 50, where
          // the row ends.
          p.drawRoundedRect(box.adjusted(1, 1, -1, -1 - inset_), 5, 5);
        },
        QMarginsF());
  }

 protected:
  // The frame is drawn from hasFocus() at paint time, so both focus changes have to ask for a
  // repaint.
  void focusInEvent(QFocusEvent *e) override {
    QWidget::focusInEvent(e);
    update();
  }
  void focusOutEvent(QFocusEvent *e) override {
    QWidget::focusOutEvent(e);
    update();
  }

 private:
  int inset_;
};

// The value field: a filled box whose border shows while the field has focus,
// with the kind's hint wrapping under the caret while it is empty.
class RuleField : public QWidget {
 public:
  explicit RuleField(QLineEdit *edit, TextView *hint, QWidget *parent = nullptr)
      : QWidget(parent), edit_(edit), hint_(hint) {
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(12, 10, 12, 10);
    // Hint and line share one cell: the box grows with a hint that wraps, and the line, pinned to
    // the top, keeps its caret on the hint's first line. The hint goes in first so that it lies
    // beneath the line, whose background RuleEditor makes transparent.
    grid->addWidget(hint, 0, 0);
    grid->addWidget(edit, 0, 0, Qt::AlignTop);
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::IBeamCursor);
    edit->installEventFilter(this);
    // textChanged also fires for text set by code, but text set before this connection is missed,
    // so the creator sets the hint's first visibility itself.
    connect(edit, &QLineEdit::textChanged, this, [this](const QString &t) { hint_->setVisible(t.isEmpty()); });
  }

 protected:
  // The border is painted here but depends on the line's focus, which this widget would not
  // otherwise hear about. Returning false lets the line handle the event as usual.
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return false;
  }
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.7, 0.7, -0.7, -0.7);
    p.setBrush(kGlassFillStrong());
    p.setPen(edit_->hasFocus() ? QPen(kAccent(), 1.4) : Qt::NoPen);
    p.drawRoundedRect(box, 6, 6);
  }
  // The whole box is the field: a press around the line (its margins, the
  // hint under it) lands on the line at the nearest point.
  void mousePressEvent(QMouseEvent *e) override { forward(e); }
  void mouseMoveEvent(QMouseEvent *e) override { forward(e); }
  void mouseReleaseEvent(QMouseEvent *e) override { forward(e); }
  void mouseDoubleClickEvent(QMouseEvent *e) override { forward(e); }

 private:
  void forward(QMouseEvent *e) {
    const QPointF at = edit_->mapFrom(this, e->position());
    const QPointF on(std::clamp<qreal>(at.x(), 0, edit_->width() - 1),
                     std::clamp<qreal>(at.y(), 0, edit_->height() - 1));
    // The press landed on the box, which has no focus policy of its own, and an event sent by hand
    // does not move the focus as a real click does.
    if (e->type() == QEvent::MouseButtonPress) edit_->setFocus(Qt::MouseFocusReason);
    QMouseEvent moved(e->type(), on, edit_->mapToGlobal(on), e->button(), e->buttons(), e->modifiers(),
                      e->pointingDevice());
    QCoreApplication::sendEvent(edit_, &moved);
    e->accept();
  }

  QLineEdit *edit_;
  TextView *hint_;
};

// Wraps a future in a task, the form in which settleSave() passes its wait to guarded().
QCoro::Task<> awaitFuture(Future<> f) { co_await f; }

}  // namespace

QString ruleErrorText(RuleInputError error) {
  switch (error) {
    case RuleInputError::empty: return L()->rulesErrEmpty();
    case RuleInputError::tooLong: return L()->rulesErrTooLong();
    case RuleInputError::notAscii: return L()->rulesErrNotAscii();
    case RuleInputError::looksLikeIp: return L()->rulesErrLooksLikeIp();
    case RuleInputError::badDomain: return L()->rulesErrBadDomain();
    case RuleInputError::badKeyword: return L()->rulesErrBadKeyword();
    case RuleInputError::badIp: return L()->rulesErrBadIp();
    case RuleInputError::badPrefix: return L()->rulesErrBadPrefix();
    case RuleInputError::badPort: return L()->rulesErrBadPort();
    case RuleInputError::badProcess: return L()->rulesErrBadProcess();
    case RuleInputError::wildcardInFull: return L()->rulesErrWildcardInFull();
    case RuleInputError::looksLikeProcess: return L()->rulesErrLooksLikeProcess();
    case RuleInputError::processTooLongMac: return L()->rulesErrProcessTooLongMac();
  }
  return L()->rulesErrEmpty();
}

// ---------------------------------------------------------------- RuleEditor

namespace {
// Each segment carries the kind's name as its value. The bar reports that name on a pick and
// ruleKindFromName() turns it back, so both directions must use ruleKindName().
QList<Segment> kindSegments(std::initializer_list<RuleKind> kinds) {
  QList<Segment> out;
  for (RuleKind k : kinds) out.append({kindIcon(k), kindLabel(k), ruleKindName(k)});
  return out;
}
}  // namespace

// When a rule is being edited, others must not contain it; otherwise saving it unchanged would be
// refused as a duplicate. Without a rule to edit, the fields start as a proxied domain.
RuleEditor::RuleEditor(std::optional<CustomRule> editing, QList<CustomRule> others, RouteHandle<CustomRule> route,
                       QWidget *parent)
    : QWidget(parent),
      editing_(std::move(editing)),
      others_(std::move(others)),
      route_(route),
      kind_(editing_ ? editing_->kind : RuleKind::domain),
      action_(editing_ ? editing_->action : RuleAction::proxy) {
  setObjectName(QStringLiteral("ruleEditor"));
  auto *v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  auto label = [](const QString &text) { return new TextView(text, TextStyle{12.5, 600, 0, 0, inkSoft()}); };

  v->addWidget(label(L()->rulesKindLabel()));
  kindsA_ = new SegmentedBar({}, 4, this);
  kindsA_->setObjectName(QStringLiteral("ruleKindsA"));
  kindsA_->setSegments(kindSegments({RuleKind::domain, RuleKind::domainFull, RuleKind::keyword}));
  kindsB_ = new SegmentedBar({}, 4, this);
  kindsB_->setObjectName(QStringLiteral("ruleKindsB"));
  kindsB_->setSegments(kindSegments({RuleKind::ipCidr, RuleKind::port, RuleKind::process}));
  for (SegmentedBar *bar : {kindsA_, kindsB_}) {
    bar->setOnChange([this](const QString &name) {
      if (auto k = ruleKindFromName(name)) setKind(*k);
    });
    v->addWidget(bar);
  }
  // A pick by pointer leaves the keyboard in the value field; Tab still
  // reaches the pickers.
  kindsA_->setFocusPolicy(Qt::TabFocus);
  kindsB_->setFocusPolicy(Qt::TabFocus);

  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("ruleValue"));
  field_->setFrame(false);
  field_->setFont(appFont(14, 500));
  field_->setAttribute(Qt::WA_MacShowFocusRect, false);
  field_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  QPalette clear = field_->palette();
  // The hint and the box's fill lie behind the line and would be covered by an opaque base.
  clear.setColor(QPalette::Base, Qt::transparent);
  field_->setPalette(clear);
  if (editing_) field_->setText(editing_->v);
  auto *placeholder = new TextView(QString(), TextStyle{14, 400, 0, 0, kInkFaint});
  placeholder->setMaxLines(20);
  placeholder->setObjectName(QStringLiteral("ruleValueHint"));
  // The text above was set before RuleField connects to textChanged, so the hint of a rule being
  // edited has to be hidden here.
  placeholder->setVisible(field_->text().isEmpty());
  auto *box = new RuleField(field_, placeholder, this);
  v->addWidget(box);
  // textEdited fires for the user's typing and not for setText(). The message is about the value
  // as it was when Save was pressed, so the first change removes it.
  connect(field_, &QLineEdit::textEdited, this, [this] { setError(std::nullopt); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { save(); });

  scope_ = new TextView(QString(), TextStyle{12, 400, 0, 1.45, inkSoft()});
  scope_->setMaxLines(20);
  v->addWidget(scope_);
  errorView_ = new TextView(QString(), TextStyle{12.5, 600, 0, 1.45, kDanger});
  errorView_->setObjectName(QStringLiteral("ruleError"));
  errorView_->setMaxLines(20);
  errorView_->hide();
  v->addWidget(errorView_);

  v->addSpacing(4);
  v->addWidget(label(L()->rulesActionLabel()));
  actions_ = new SegmentedBar({}, 4, this);
  actions_->setObjectName(QStringLiteral("ruleActions"));
  QList<Segment> acts;
  acts.append({icons::shield, actionLabel(RuleAction::proxy), ruleActionName(RuleAction::proxy)});
  acts.append({icons::bolt, actionLabel(RuleAction::direct), ruleActionName(RuleAction::direct)});
  acts.append({icons::cancel, actionLabel(RuleAction::reject), ruleActionName(RuleAction::reject)});
  actions_->setSegments(acts);
  actions_->setSelected(ruleActionName(action_));
  actions_->setOnChange([this](const QString &name) {
    if (auto a = ruleActionFromName(name)) setAction(*a);
  });
  actions_->setFocusPolicy(Qt::TabFocus);
  v->addWidget(actions_);
  SegmentedBar::shareLabelSize({kindsA_, kindsB_, actions_});
  // Comes last because it touches both kind bars, the field, its hint and the scope line, which
  // must all exist by now.
  applyKind();
}

// Brings everything that depends on kind_ in line with it. The typed value is left alone, so it
// survives a change of kind and is judged under the new kind at the next save.
void RuleEditor::applyKind() {
  // Both bars get the same name, but each kind has a segment in just one of them.
  kindsA_->setSelected(ruleKindName(kind_));
  kindsB_->setSelected(ruleKindName(kind_));
  // Found by object name, not kept in a member: the name must match the one set in the
  // constructor, or the result is null.
  findChild<TextView *>(QStringLiteral("ruleValueHint"))->setText(valueHint(kind_));
  const QString scope = scopeHint(kind_);
  scope_->setText(scope);
  scope_->setVisible(!scope.isEmpty());
  // URL-like kinds take no input-method help; the desktop has no keyboard
  // layouts to switch, so only the hints differ.
  const bool urlish = kind_ == RuleKind::domain || kind_ == RuleKind::domainFull || kind_ == RuleKind::keyword;
  field_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                              (urlish ? Qt::ImhUrlCharactersOnly : Qt::ImhNone));
}

void RuleEditor::setKind(RuleKind kind) {
  kind_ = kind;
  // The error came from checking the value under the former kind and may not hold for the new one.
  setError(std::nullopt);
  applyKind();
}

// An error stays up here, because the checks in save() look at the kind and the value and not at
// the action.
void RuleEditor::setAction(RuleAction action) {
  action_ = action;
  actions_->setSelected(ruleActionName(action));
}

// An empty optional clears the message. Setting the same state again returns early, so it causes
// no new layout and queues no scrolling.
void RuleEditor::setError(std::optional<QString> error) {
  if (error == error_) return;
  error_ = std::move(error);
  errorView_->setText(error_.value_or(QString()));
  errorView_->setVisible(error_.has_value());
  updateGeometry();
  // Once laid out: in a short window the dialog's body scrolls, and the error
  // would stand below its fold.
  if (error_) QMetaObject::invokeMethod(this, &RuleEditor::revealError, Qt::QueuedConnection);
}

void RuleEditor::revealError() {
  // The call was queued, and the error may have been cleared in the meantime.
  if (errorView_->isHidden()) return;
  // Delivers the pending layout requests of all widgets now. Without this the error line could
  // still have its old geometry and the scroll would aim at the wrong place.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Scrolls the nearest enclosing scroll area, leaving 8 pixels above or below the message; with
  // no such ancestor nothing happens.
  for (QWidget *w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto *scroll = qobject_cast<QScrollArea *>(w)) {
      scroll->ensureWidgetVisible(errorView_, 0, 8);
      return;
    }
  }
}

// Runs three checks in turn: normalize(), then editorCheck() on the normalised value, then the
// search for a duplicate. A refusal at any of them keeps the dialog open with a message. What
// leaves the dialog is the normalised value, not the typed text.
void RuleEditor::save() {
  const RuleNormalization n = CustomRules::normalize(kind_, field_->text());
  std::optional<RuleInputError> err = n.error;
  if (!err && n.value) err = CustomRules::editorCheck(kind_, *n.value);
  // A refusal sends the keyboard back to the value that needs mending, from
  // a Save pressed by pointer or by key alike.
  if (!n.value || err) {
    // A missing value without a stated error is reported as an empty one.
    setError(err ? ruleErrorText(*err) : L()->rulesErrEmpty());
    field_->setFocus(Qt::OtherFocusReason);
    return;
  }
  // The action is not part of the comparison, so a rule with the same kind and value is a
  // duplicate even if it would route differently.
  if (CustomRules::isDuplicate(others_, kind_, *n.value)) {
    setError(L()->rulesErrDuplicate());
    field_->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Ends the dialog with the rule as its result. Nothing is stored here; CustomRulesSheet::edit()
  // does that.
  route_.close(CustomRule{kind_, *n.value, action_});
}

// Yields the finished rule, or nothing when the dialog is left without saving. The builder
// captures the title, the rule and the list by value, so it does not depend on the caller's
// objects.
QCoro::Task<std::optional<CustomRule>> showRuleEditor(QWidget *context, std::optional<CustomRule> editing,
                                                      QList<CustomRule> others) {
  const QString title = editing ? L()->rulesEditTitle() : L()->rulesAddTitle();
  // Built apart from the co_await: GCC 12 mishandles temporaries made in its arguments.
  std::function<QWidget *(RouteHandle<CustomRule>)> build = [=](RouteHandle<CustomRule> h) -> QWidget * {
    auto *editor = new RuleEditor(editing, others, h);
    // Calls save() instead of closing the route, because save() may refuse and must then keep the
    // dialog open.
    auto *save = new GlassDialogAction(L()->rulesSave(), [editor] { editor->save(); }, {.primary = true});
    save->setObjectName(QStringLiteral("ruleSave"));
    auto *cancel = new GlassDialogAction(L()->cancel(), [h] { h.dismiss(); });
    cancel->setObjectName(QStringLiteral("ruleCancel"));
    return new GlassDialog(title, editor, {cancel, save});
  };
  co_return co_await showGlassDialog<CustomRule>(context, std::move(build));
}

// ---------------------------------------------------------------- CustomRulesSheet

CustomRulesSheet::CustomRulesSheet(VpnController *controller, RouteHandle<bool> route, QWidget *parent)
    : QWidget(parent), controller_(controller), route_(route) {
  setObjectName(QStringLiteral("customRulesSheet"));
  // Taken before refresh() below, which draws from this copy. Without a controller the list stays
  // empty and the sheet shows the default mode.
  if (controller_) rules_ = controller_->customRules();

  auto *v = new QVBoxLayout(this);
  v->setContentsMargins(18, 0, 18, 16);
  v->setSpacing(10);
  v->addWidget(new SheetDragHandle(this));

  auto *header = new QHBoxLayout;
  header->setSpacing(8);
  title_ = new TextView(QString(), TextStyle{17, 800});
  title_->setMaxLines(1);
  header->addWidget(title_, 1, Qt::AlignVCenter);
  close_ = new IconButton(icons::close, QString(), this);
  close_->setObjectName(QStringLiteral("rulesClose"));
  connect(close_, &QAbstractButton::clicked, this, [this] { route_.dismiss(); });
  header->addWidget(close_);
  v->addLayout(header);

  switch_ = new SegmentedBar({}, 2, this);
  switch_->setObjectName(QStringLiteral("rulesSwitch"));
  // The value is the one given to the segments in refresh(); anything other than "custom" switches
  // the rules off.
  switch_->setOnChange([this](const QString &value) { spawn(setOn(value == u"custom")); });
  v->addWidget(switch_);

  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 4, 0, 8);
  listLayout_->setSpacing(8);
  modeHintRow_ = hintRow(&modeHint_, false);
  orderHintRow_ = hintRow(&orderHint_, false);
  nextConnRow_ = hintRow(&nextConn_, true);
  nextConnRow_->setObjectName(QStringLiteral("rulesSavedNextConn"));
  orderHintRow_->setObjectName(QStringLiteral("rulesOrderHint"));
  listLayout_->addWidget(modeHintRow_);
  listLayout_->addWidget(orderHintRow_);
  listLayout_->addWidget(nextConnRow_);
  // Tops the gap up to 6 when the layout's spacing is smaller. With the spacing of 8 set above, 6
  // - 8 is negative and 0 is added.
  listLayout_->addSpacing(6 - listLayout_->spacing() > 0 ? 6 - listLayout_->spacing() : 0);
  empty_ = new TextView(QString(), TextStyle{13.5, 400, 0, 1.5, inkSoft()});
  empty_->setObjectName(QStringLiteral("rulesEmpty"));
  empty_->setAlignment(Qt::AlignHCenter);
  listLayout_->addWidget(empty_);
  rows_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  listLayout_->addWidget(rows_);
  listLayout_->addStretch(1);

  auto *scroll = clearScroll(list_, this);
  scroll->setObjectName(QStringLiteral("rulesScroll"));
  v->addWidget(scroll, 1);
  new SheetScrollDrag(scroll);

  add_ = new FilledButton(QString(), this);
  add_->setObjectName(QStringLiteral("rulesAdd"));
  add_->setIcon(icons::add);
  add_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(add_, &QAbstractButton::clicked, this, [this] { spawn(edit(std::nullopt)); });
  v->addWidget(add_);

  if (controller_) connect(controller_, &VpnController::changed, this, &CustomRulesSheet::refresh);
  refresh();
}

// Runs on each change the controller signals, so it has to be cheap and repeatable. It reads the
// mode from the controller but the rules from rules_; setOn() and persist() are the ones that
// fetch the list again.
void CustomRulesSheet::refresh() {
  const bool on = controller_ && controller_->customRulesOn;
  title_->setText(L()->rulesTitle());
  close_->setToolTip(L()->rulesClose());
  // The labels are fixed when the segments are made, so they are made anew only for another
  // locale. This has to come before the selection, which refers to the segment values.
  if (segmentsLocale_ != L()->localeName) {
    segmentsLocale_ = L()->localeName;
    switch_->setSegments({{icons::altRoute, L()->homeRulesDefault(), QStringLiteral("default")},
                          {icons::tune, L()->homeRulesCustom(), QStringLiteral("custom")}});
  }
  switch_->setSelected(on ? QStringLiteral("custom") : QStringLiteral("default"));
  modeHint_->setText(on ? L()->rulesSmartOnlyHint() : L()->rulesDefaultHint());
  orderHint_->setText(L()->rulesOrderHint());
  // With fewer than two rules there is no order to explain.
  orderHintRow_->setVisible(on && rules_.size() >= 2);
  nextConn_->setText(L()->rulesSavedNextConn());
  nextConnRow_->setVisible(controller_ && controller_->rulesDifferFromRunning());
  empty_->setText(L()->rulesEmpty());
  empty_->setVisible(on && rules_.isEmpty());
  add_->setText(L()->rulesAdd());
  add_->setEnabled(on);
  // Compares with what the rows were last built from. Unrelated changes thus leave the rows in
  // place, along with the keyboard focus one of them may hold.
  if (shownOn_ != on || shownRules_ != rules_) rebuildRows();
}

// Each row captures its index when it is built, so any change to rules_ needs a full rebuild to
// keep the indexes right.
void CustomRulesSheet::rebuildRows() {
  const bool on = controller_ && controller_->customRulesOn;
  while (QLayoutItem *item = rowsLayout_->takeAt(0)) {
    if (QWidget *w = item->widget()) {
      // Hidden at once but destroyed later, from the event loop, so that a rebuild reached from a
      // row's own handler does not delete the row under it.
      w->hide();
      w->deleteLater();
    }
    // takeAt() passes the item to the caller, and deleting the item does not delete its widget.
    delete item;
  }
  for (int i = 0; i < rules_.size(); ++i) rowsLayout_->addWidget(makeRow(i, on));
  shownRules_ = rules_;
  shownOn_ = on;
}

// Builds one row in either of two wrappers with the same gap below, so the rows keep their places
// when the mode changes. With the rules on, the card opens the editor and the button deletes; with
// them off, the row is dimmed and can only take focus.
QWidget *CustomRulesSheet::makeRow(int index, bool on) {
  const CustomRule rule = rules_[index];
  auto *content = new QWidget;
  auto *h = new QHBoxLayout(content);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  h->addWidget(new IconView(kindIcon(rule.kind), 20, kAccent));
  auto *col = new QVBoxLayout;
  col->setSpacing(1);
  auto *value = new TextView(rule.v, TextStyle{14, 700});
  value->setMaxLines(1);
  auto *kind = new TextView(kindLabel(rule.kind), TextStyle{11.5, 400, 0, 0, inkSoft()});
  kind->setMaxLines(1);
  col->addWidget(value);
  col->addWidget(kind);
  h->addLayout(col, 1);
  h->addWidget(new ActionPill(rule.action));
  auto *del = new IconButton(icons::deleteOutline, L()->rulesDelete());
  del->setObjectName(QStringLiteral("ruleDelete"));
  del->setIconSize(20);
  h->addWidget(del);
  auto *row = new BrandCard(content, {12, 8, 4, 8});
  row->setObjectName(QStringLiteral("ruleRow"));
  if (on) {
    row->setOnTap([this, index] { spawn(edit(index)); });
    connect(del, &QAbstractButton::clicked, this, [this, index] { spawn(remove(index)); });
    auto *gap = new QWidget;
    auto *gv = new QVBoxLayout(gap);
    gv->setContentsMargins(0, 0, 0, kRowGap);
    gv->addWidget(row);
    return gap;
  }
  // Makes Tab stop once for each dimmed row, on its wrapper, and not again on a button that does
  // nothing.
  del->setFocusPolicy(Qt::NoFocus);
  SurfaceEffect::of(row)->setOpacity(kDimmed);
  return new FocusOnlyRow(row, kRowGap);
}

// Picking the current mode again does nothing. The guarded pointer is needed because the
// controller may be gone after the wait. The final refresh() sets the switch from the controller,
// so it goes back if the mode did not change.
QCoro::Task<> CustomRulesSheet::setOn(bool on) {
  if (!controller_ || on == controller_->customRulesOn) co_return;
  QPointer<VpnController> c = controller_;
  co_await guarded(this, c->setCustomRulesOn(on));
  if (!open() || !c) co_return;
  rules_ = c->customRules();
  refresh();
}

// Saves the current list and publishes a future in saved_ that settleSave() can wait on. The
// future is set before the first wait, so an edit started right after sees the save as under way.
QCoro::Task<> CustomRulesSheet::persist() {
  if (!controller_) co_return;
  QPointer<VpnController> c = controller_;
  Promise<> done;
  saved_ = done.future();
  struct Settle {
    Promise<> p;
    // The destructor completes the future on each way out of the coroutine, the early returns
    // included; otherwise settleSave() would wait forever. On the normal path it runs after
    // refresh(), so the waiters see the list already read back.
    ~Settle() { p.setValue(); }
  } settle{done};
  // A copy, so that the saved list stays as it was when saving began even if rules_ changes during
  // the wait.
  const QList<CustomRule> list = rules_;
  co_await guarded(this, c->saveCustomRules(list, c->customRulesOn));
  if (!open() || !c) co_return;
  rules_ = c->customRules();
  refresh();
}

// Checks again after each wait, because another persist() may have put a newer future in saved_ in
// the meantime.
QCoro::Task<> CustomRulesSheet::settleSave() {
  while (saved_ && !saved_->isReady()) co_await guarded(this, awaitFuture(*saved_));
}

QCoro::Task<> CustomRulesSheet::tell(QString text) {
  QCoro::Task<> dialog = showInfoDialog(this, QString(), std::move(text), L()->homeGotIt());
  co_await guarded(this, std::move(dialog));
}

// No index means a new rule. A rule being edited is looked up by value after each wait: if C is
// picked from A, B, C and cleaning then drops A, C is found at 1, whereas the old index 2 would
// lie past the end.
QCoro::Task<> CustomRulesSheet::edit(std::optional<int> index) {
  if (index && (*index < 0 || *index >= rules_.size())) co_return;
  // The rule itself, not its place: a save still under way may replace the
  // list with the cleaned one meanwhile.
  std::optional<CustomRule> editing;
  if (index) editing = rules_[*index];
  // Applies to adding only, since an edit leaves the count unchanged. With 299 rules one more may
  // be added; with 300 the user gets the message instead.
  if (!editing && rules_.size() >= CustomRules::kMaxRules) {
    co_await tell(L()->rulesErrTooMany(CustomRules::kMaxRules));
    co_return;
  }
  co_await settleSave();
  if (!open()) co_return;
  // Left without the edited rule, so that the editor's duplicate check does not match the rule
  // against itself.
  QList<CustomRule> others = rules_;
  if (editing) {
    const qsizetype at = others.indexOf(*editing);
    if (at < 0) co_return;  // the cleaning dropped it
    others.removeAt(at);
  }
  const std::optional<CustomRule> result = co_await guarded(this, showRuleEditor(this, editing, others));
  if (!result || !open()) co_return;
  QList<CustomRule> next = rules_;
  if (editing) {
    // Searched again because the list may have changed while the dialog was open. The result takes
    // the old rule's place; a new rule goes to the end.
    const qsizetype at = next.indexOf(*editing);
    if (at < 0) co_return;
    next[at] = *result;
  } else {
    next.append(*result);
  }
  rules_ = next;
  refresh();
  // Started without waiting: the new list is already on screen, and persist() replaces it with the
  // stored one when the save is done.
  spawn(persist());
}

// Keeps the rule by value from the start, since a save still under way may shift the indexes. If
// the rule has gone by the time that save or the dialog ends, nothing is removed.
QCoro::Task<> CustomRulesSheet::remove(int index) {
  if (index < 0 || index >= rules_.size()) co_return;
  const CustomRule rule = rules_[index];
  co_await settleSave();
  if (!open() || !rules_.contains(rule)) co_return;
  const QString body = L()->rulesDeleteBody(rule.v, actionLabel(rule.action));
  std::function<QWidget *(RouteHandle<bool>)> build = [body](RouteHandle<bool> h) -> QWidget * {
    auto *del = new GlassDialogAction(L()->rulesDelete(), [h] { h.close(true); }, {.danger = true});
    del->setObjectName(QStringLiteral("ruleDeleteConfirm"));
    return new GlassDialog(L()->rulesDeleteTitle(), GlassDialog::text(body),
                           {new GlassDialogAction(L()->cancel(), [h] { h.close(false); }), del});
  };
  const std::optional<bool> sure = co_await guarded(this, showGlassDialog<bool>(this, std::move(build)));
  // Cancel gives false and a dismissed dialog gives no value; both leave the rule in place.
  if (!sure.value_or(false) || !open()) co_return;
  QList<CustomRule> next = rules_;
  const qsizetype at = next.indexOf(rule);
  if (at < 0) co_return;
  next.removeAt(at);
  rules_ = next;
  refresh();
  spawn(persist());
}

// Finishes when the sheet is closed; the route's bool result is not used. The controller may be
// null, and the sheet then shows no rules and keeps adding disabled.
QCoro::Task<> showCustomRulesSheet(QWidget *context, VpnController *controller) {
  SheetOptions options;
  options.heightFraction = CustomRulesSheet::kInitial;
  options.dragRange = {{CustomRulesSheet::kMin, CustomRulesSheet::kMax}};
  options.maxWidth = 640;
  std::function<QWidget *(RouteHandle<bool>)> build = [controller](RouteHandle<bool> h) -> QWidget * {
    return new CustomRulesSheet(controller, h);
  };
  co_await showBottomSheet<bool>(context, std::move(build), options);
}

}  // namespace quillon
