// The custom rules sheet and its editor against a real controller.
#include "controller_fixture.h"
#include "custom_rules_sheet.h"
#include "drag_fixture.h"
#include "home/home_cards.h"
#include "kit_fixture.h"

#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/text.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

// Stands at global scope because Q_INIT_RESOURCE declares the resource's init function where it is
// used: inside a namespace the name would belong to that namespace and the link would fail.
void initControllerResources() { Q_INIT_RESOURCE(quillon_rulesets); }

namespace quillon {
namespace {

using testkit::drainEvents;

// Where QTest sends keys to the widget with the keyboard's focus, as a user's go.
QWidget *const kFocused = nullptr;

// The text is read as UTF-8, so a case may hold any script. With no action given the rule is a
// proxy one, which the expected values further down rely on.
CustomRule rule(RuleKind k, const char *v, RuleAction a = RuleAction::proxy) { return {k, QString::fromUtf8(v), a}; }

const CustomRule kA = rule(RuleKind::domain, "a.com");
const CustomRule kB = rule(RuleKind::domain, "b.com", RuleAction::direct);
const CustomRule kC = rule(RuleKind::keyword, "ccc", RuleAction::reject);
const CustomRule kD = rule(RuleKind::domain, "d.com");

using EditorResult = std::optional<std::optional<CustomRule>>;

// Two levels of optional tell three states apart: the outer one empty while the editor is still
// open, the outer one set around nullopt when it closed without a rule, and both set when a rule
// was saved. The arguments come by value because the coroutine outlives the caller's statement;
// `out` is only a pointer and has to live until the editor answers.
QCoro::Task<> editInto(QWidget *w, std::optional<CustomRule> editing, QList<CustomRule> others, EditorResult *out) {
  std::optional<CustomRule> r = co_await showRuleEditor(w, std::move(editing), std::move(others));
  *out = r;
}

// Drives the sheet as a user would, by clicks and keys on widgets found by type or object name
// below one window. The finders search again at each call, because saves and closed dialogs change
// what is there: call them anew after a step and don't keep their pointers across it.
class RulesSheetTest : public testkit::KitTestOn<testkit::ControllerTest> {
 protected:
  // With animations off, a dialog opens or closes within a drain of the event loop. The window has
  // to be shown, since isVisible() is false for a widget below a hidden window and the tests check
  // hints by it.
  RulesSheetTest() {
    area = QStringLiteral("rules");
    desktop.setAnimationsDisabled(true);
    window.resize(760, 720);
    window.show();
  }

  // The save is run to its end before the sheet opens, so the sheet starts from the stored list
  // and switch.
  VpnController &withRules(const QList<CustomRule> &rules, bool on) {
    VpnController &c = make();
    run(c.saveCustomRules(rules, on));
    return c;
  }
  // Spawned and not waited for, so that the test goes on while the sheet stands. The drain lets
  // the coroutine get as far as building it; null means that no sheet came up.
  CustomRulesSheet *openSheet(VpnController &c) {
    spawn(showCustomRulesSheet(&window, &c));
    drainEvents();
    return sheet();
  }
  CustomRulesSheet *sheet() { return window.findChild<CustomRulesSheet *>(); }
  OverlayNavigator *nav() { return OverlayNavigator::find(&window); }
  RuleEditor *editor() { return window.findChild<RuleEditor *>(); }
  // Open routes, the sheet, an editor and a confirmation counting one apiece; 0 also when the
  // window has no navigator yet. A test that expects 1 after cancelling thus checks that the
  // dialog went and the sheet stayed.
  int routes() { return nav() ? static_cast<int>(nav()->routes().size()) : 0; }
  // Rows the sheet has hidden are left out. The tests index the result as the rule list, so
  // rows()[1] has to be the second rule.
  QList<GlassTappable *> rows() {
    QList<GlassTappable *> out;
    for (auto *r : sheet()->findChildren<GlassTappable *>(QStringLiteral("ruleRow")))
      if (r->isVisibleTo(sheet())) out.append(r);
    return out;
  }
  template <typename T = QWidget>
  T *named(const char *name, QWidget *in = nullptr) {
    return (in ? in : static_cast<QWidget *>(&window))->findChild<T *>(QString::fromLatin1(name));
  }
  // A null widget fails the test here, but ASSERT_NE returns from this helper alone and the test
  // goes on after it. The drain runs what the click set off, so callers can check the outcome at
  // once.
  void click(QWidget *w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainEvents();
  }
  // As typed: through an input-method commit, which takes any script.
  void type(const QString &text) {
    // Cleared first because a commit is inserted at the cursor and would otherwise join the old
    // text. sendEvent delivers at once, so no drain is needed before the field is read.
    editor()->field()->clear();
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(editor()->field(), &commit);
  }
  void saveEditor() { click(named("ruleSave")); }
  // Taps segment `index` of the bar named `bar`.
  void tapSegment(const char *bar, int index) {
    // The bar is a single widget that draws its segments, so one is hit by position and not found
    // as a child.
    auto *b = named<SegmentedBar>(bar);
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->segmentRect(index).center().toPoint());
    drainEvents();
  }
  // Looks in the top route alone, so a button with the same label in a dialog below is not picked.
  // Needs an open route; null when the label isn't there.
  GlassDialogAction *topAction(const QString &label) {
    for (auto *a : nav()->top()->findChildren<GlassDialogAction *>())
      if (a->text() == label) return a;
    return nullptr;
  }

  EditorResult result;  // outlives the window, whose end answers an open editor
  QWidget window;
};

TEST_F(RulesSheetTest, EditorShowsEveryRefusalOfTheModelAndKeepsTheDialogOpen) {
  make();
  struct Case {
    RuleKind kind;
    QString text;
    QString expected;
  };
  // With the 32 letters "p" below it, this pins how length is counted: 32 one-byte letters are
  // refused, and so are these 11 characters, far fewer but 33 bytes. A check that counted
  // characters would let this one through.
  const QString longProcess = QString(11, QChar(0x4E2D));  // 11 characters, 33 UTF-8 bytes
  // Several values sit just past a limit: 250 letters and ".com" make 254 characters where a
  // domain name may have 253, a prefix of 33 exceeds the 32 bits of an IPv4 address, and 65536 is
  // one above the highest port. The last two are well formed and are refused only because of the
  // `others` list below.
  const QList<Case> cases = {
      {RuleKind::domain, QString(), L()->rulesErrEmpty()},
      {RuleKind::domain, QStringLiteral("   "), L()->rulesErrEmpty()},
      {RuleKind::domain, QString(250, u'a') + QStringLiteral(".com"), L()->rulesErrTooLong()},
      {RuleKind::keyword, QStringLiteral("视频"), L()->rulesErrNotAscii()},
      {RuleKind::domain, QStringLiteral("1.2.3.4"), L()->rulesErrLooksLikeIp()},
      {RuleKind::domain, QStringLiteral("localhost"), L()->rulesErrBadDomain()},
      {RuleKind::keyword, QStringLiteral("a b"), L()->rulesErrBadKeyword()},
      {RuleKind::ipCidr, QStringLiteral("300.1.1.1"), L()->rulesErrBadIp()},
      {RuleKind::ipCidr, QStringLiteral("10.0.0.0/33"), L()->rulesErrBadPrefix()},
      {RuleKind::port, QStringLiteral("65536"), L()->rulesErrBadPort()},
      {RuleKind::process, QStringLiteral("a*b"), L()->rulesErrBadProcess()},
      {RuleKind::domainFull, QStringLiteral("*.example.com"), L()->rulesErrWildcardInFull()},
      {RuleKind::domain, QStringLiteral("setup.EXE"), L()->rulesErrLooksLikeProcess()},
      {RuleKind::domainFull, QStringLiteral("setup.exe"), L()->rulesErrLooksLikeProcess()},
      {RuleKind::keyword, QStringLiteral("a.Exe"), L()->rulesErrLooksLikeProcess()},
      {RuleKind::process, QString(32, u'p'), L()->rulesErrProcessTooLongMac()},
      {RuleKind::process, longProcess, L()->rulesErrProcessTooLongMac()},
      {RuleKind::domain, QStringLiteral("a.com"), L()->rulesErrDuplicate()},
      {RuleKind::process, QStringLiteral("Telegram"), L()->rulesErrDuplicate()},
  };
  // The stored process is "telegram" and the case types "Telegram", so the duplicate check has to
  // disregard letter case.
  const QList<CustomRule> others = {kA, rule(RuleKind::process, "telegram", RuleAction::direct)};
  for (const Case &c : cases) {
    // Emptied for each case, or the answer of the case before would pass for this one's.
    result.reset();
    spawn(editInto(&window, std::nullopt, others, &result));
    drainEvents();
    ASSERT_NE(editor(), nullptr);
    editor()->setKind(c.kind);
    type(c.text);
    saveEditor();
    // A rule accepted by mistake closes the editor and editor() turns null; the guard makes that a
    // failed comparison instead of a crash.
    EXPECT_EQ(editor() ? editor()->error() : QString(), c.expected) << c.text.toStdString();
    EXPECT_FALSE(result.has_value()) << "stays open: " << c.text.toStdString();
    nav()->top()->dismiss();
    drainEvents();
    // Dismissing must still answer the waiting coroutine: the outer optional is set and the inner
    // one is empty. An outer one left empty would mean a caller waiting for good.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
  }
}

TEST_F(RulesSheetTest, EditorSavesNormalisedRulesAndTheEditedRuleIsNoDuplicateOfItself) {
  make();
  auto open = [&](std::optional<CustomRule> editing, QList<CustomRule> others) {
    result.reset();
    spawn(editInto(&window, std::move(editing), std::move(others), &result));
    drainEvents();
  };

  open(kB, {kA});  // editing b.com: the others hold only a.com
  EXPECT_EQ(editor()->field()->text(), u"b.com");
  EXPECT_EQ(editor()->kind(), RuleKind::domain);
  EXPECT_EQ(editor()->action(), RuleAction::direct);
  // Saved untouched, the rule comes back whole, its direct action included. It passes the
  // duplicate check because the caller leaves the edited rule out of the others; the editor is not
  // told of it there.
  saveEditor();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<CustomRule>(kB));

  open(std::nullopt, {kA});
  editor()->setKind(RuleKind::domain);
  type(QStringLiteral("  HTTPS://YouTube.com/watch  "));
  // Segments of the action bar: 1 is direct and 2 is reject, as the checks on action() in this
  // file show.
  tapSegment("ruleActions", 2);
  QTest::keyClick(editor()->field(), Qt::Key_Return);  // Enter saves
  drainEvents();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->kind, RuleKind::domain);
  // The expected value comes from the model's own normalize(), so this checks that the editor
  // hands back the normalised text, not what normalising does to it.
  EXPECT_EQ((*result)->v, CustomRules::normalize(RuleKind::domain, u"  HTTPS://YouTube.com/watch  ").value);
  EXPECT_EQ((*result)->action, RuleAction::reject);
}

TEST_F(RulesSheetTest, KindChangeAndTypingClearTheErrorAnActionChangeKeepsIt) {
  make();
  spawn(editInto(&window, std::nullopt, {}, &result));
  drainEvents();
  // Text and kind are set before Save because a change of either clears the error. The kind is set
  // on each call since the tap on the second kind bar leaves it at ipCidr, where this refusal
  // would not come.
  auto refuse = [&] {
    type(QStringLiteral("1.2.3.4"));
    editor()->setKind(RuleKind::domain);
    saveEditor();
    ASSERT_EQ(editor()->error(), L()->rulesErrLooksLikeIp());
  };
  refuse();
  tapSegment("ruleActions", 1);
  EXPECT_EQ(editor()->error(), L()->rulesErrLooksLikeIp());
  EXPECT_EQ(editor()->action(), RuleAction::direct);
  tapSegment("ruleKindsB", 0);
  EXPECT_EQ(editor()->kind(), RuleKind::ipCidr);
  EXPECT_TRUE(editor()->error().isEmpty());
  EXPECT_EQ(named<SegmentedBar>("ruleKindsA")->selected(), u"ipCidr") << "both bars share one selection";
  refuse();
  // Real key presses add to the refused text, unlike type(), which empties the field first: one
  // more letter is enough to clear the error.
  QTest::keyClicks(editor()->field(), QStringLiteral("x"));
  EXPECT_TRUE(editor()->error().isEmpty());
}

// The keyboard's road through the editor: typed keys go to the widget with
// the focus, as a user's do. The value field keeps the keyboard while a kind
// is picked and a refusal shows, takes it back from a Save pressed by key,
// and takes a click anywhere on its box.
TEST_F(RulesSheetTest, TheValueFieldKeepsTheKeyboardWhileTheUserFillsIt) {
  make();
  // Qt reports a focus widget only for the active window, and keys sent to kFocused go to that
  // widget; without this line they would have nowhere to go.
  QApplication::setActiveWindow(&window);
  spawn(editInto(&window, std::nullopt, {}, &result));
  drainEvents();
  QLineEdit *field = editor()->field();
  // Answers the field's text and not that of the focused widget, so keys that went elsewhere show
  // up as text that did not change.
  const auto typing = [&](const QString &keys) {
    QTest::keyClicks(kFocused, keys);
    drainEvents();
    return field->text();
  };
  EXPECT_EQ(QApplication::focusWidget(), field) << "the field has the keyboard when the dialog opens";
  EXPECT_EQ(typing(QStringLiteral("10.0")), QStringLiteral("10.0"));

  tapSegment("ruleKindsB", 0);
  ASSERT_EQ(editor()->kind(), RuleKind::ipCidr);
  EXPECT_EQ(typing(QStringLiteral(".0.0/33")), QStringLiteral("10.0.0.0/33")) << "after a kind is picked";

  saveEditor();
  ASSERT_EQ(editor()->error(), L()->rulesErrBadPrefix());
  QTest::keyClick(kFocused, Qt::Key_Backspace);
  EXPECT_EQ(typing(QStringLiteral("4")), QStringLiteral("10.0.0.0/34")) << "after Save shows a refusal";

  // Save reached with Tab and pressed with Space: the refusal sends the
  // keyboard back to the field that needs mending.
  auto *save = named<QWidget>("ruleSave");
  // Bounded at 12 presses: if Tab never reaches Save, the check after the loop fails instead of
  // the test hanging.
  for (int i = 0; i < 12 && QApplication::focusWidget() != save; ++i) QTest::keyClick(kFocused, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), save);
  QTest::keyClick(kFocused, Qt::Key_Space);
  drainEvents();
  ASSERT_EQ(editor()->error(), L()->rulesErrBadPrefix());
  EXPECT_EQ(QApplication::focusWidget(), field);
  QTest::keyClick(kFocused, Qt::Key_Backspace);
  EXPECT_EQ(typing(QStringLiteral("1")), QStringLiteral("10.0.0.0/31"));

  // A click in the box's top or bottom edge, outside the line itself.
  QWidget *box = field->parentWidget();
  // The fourth pixel row from the top and the fourth from the bottom, the last row being height -
  // 1.
  for (const int y : {3, box->height() - 4}) {
    // The keyboard is moved away first, or the click would prove nothing. The check that the point
    // lies outside the line matters likewise: a click on the line itself would give it the focus
    // anyway.
    named<QWidget>("ruleActions")->setFocus(Qt::TabFocusReason);
    ASSERT_NE(QApplication::focusWidget(), field);
    const QPoint at(box->width() / 2, y);
    ASSERT_FALSE(field->geometry().contains(at)) << y;
    QTest::mouseClick(box, Qt::LeftButton, {}, at);
    drainEvents();
    EXPECT_EQ(QApplication::focusWidget(), field) << "a click " << y << " px into the box";
  }
  // End puts the cursor behind the last digit and drops any selection, wherever the click left
  // them, so Backspace takes just the 1: "/31" becomes "/3", then "/32", the longest prefix that
  // is accepted.
  QTest::keyClick(kFocused, Qt::Key_End);
  QTest::keyClick(kFocused, Qt::Key_Backspace);
  EXPECT_EQ(typing(QStringLiteral("2")), QStringLiteral("10.0.0.0/32"));
  QTest::keyClick(kFocused, Qt::Key_Return);
  drainEvents();
  ASSERT_TRUE(result.has_value());
  // No action was picked, so the saved rule also shows that a new rule starts as proxy.
  EXPECT_EQ(*result, rule(RuleKind::ipCidr, "10.0.0.0/32"));
}

TEST_F(RulesSheetTest, AddEditAndDeleteSaveThroughTheControllerAndCancellingChangesNothing) {
  VpnController &c = withRules({kA, kB}, true);
  CustomRulesSheet *s = openSheet(c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(rows().size(), 2);
  EXPECT_TRUE(named("rulesOrderHint")->isVisible());

  click(named("rulesAdd"));
  type(QStringLiteral("d.com"));
  saveEditor();
  drainEvents();
  EXPECT_EQ(c.customRules(), (QList<CustomRule>{kA, kB, kD}));
  EXPECT_EQ(s->rules(), c.customRules());
  EXPECT_EQ(rows().size(), 3);

  click(rows()[1]);  // b.com
  ASSERT_NE(editor(), nullptr);
  // Only the value is retyped. The list checked below keeps b.com's direct action and its place in
  // the middle, so an edit replaces the rule where it stands.
  type(QStringLiteral("b2.com"));
  saveEditor();
  drainEvents();
  EXPECT_EQ(c.customRules(), (QList<CustomRule>{kA, rule(RuleKind::domain, "b2.com", RuleAction::direct), kD}));

  // Cancel, the scrim and a dismissed confirmation change nothing.
  click(rows()[0]);
  click(named("ruleCancel"));
  click(rows()[0]->findChild<QWidget *>(QStringLiteral("ruleDelete")));
  ASSERT_NE(topAction(L()->cancel()), nullptr);
  click(topAction(L()->cancel()));
  click(rows()[0]->findChild<QWidget *>(QStringLiteral("ruleDelete")));
  nav()->top()->dismiss();
  drainEvents();
  EXPECT_EQ(c.customRules().size(), 3);
  // The sheet alone is left: the cancelled editor and both confirmations are gone.
  EXPECT_EQ(routes(), 1);

  click(rows()[0]->findChild<QWidget *>(QStringLiteral("ruleDelete")));
  click(named("ruleDeleteConfirm"));
  EXPECT_EQ(c.customRules(), (QList<CustomRule>{rule(RuleKind::domain, "b2.com", RuleAction::direct), kD}));
  EXPECT_TRUE(logged(QStringLiteral("自定义规则：已保存 2 条，启用中")));
}

TEST_F(RulesSheetTest, EditAndDeleteFollowTheRuleWhenTheListWasCleanedUnderneath) {
  VpnController &c = make();
  // Both passes share one controller. Each stores the three rules afresh and closes its sheet at
  // the end, so the second does not start from what the first changed.
  for (const bool deleting : {true, false}) {
    run(c.saveCustomRules({kA, kB, kC}, true));
    CustomRulesSheet *s = openSheet(c);

    // The sheet's save of an added rule is held; meanwhile another save leaves
    // a list without a.com, so every row after the first moves up.
    prefs->holdNextReady = 2;
    click(named("rulesAdd"));
    type(QStringLiteral("d.com"));
    saveEditor();
    // Queued behind the sheet's own save, which is still held. The sheet meanwhile shows the list
    // it is saving, with a.com and d.com in it, and that is the list the index below refers to.
    spawn(c.saveCustomRules({kB, kC, kD}, true));
    drainEvents();
    ASSERT_EQ(s->rules(), (QList<CustomRule>{kA, kB, kC, kD}));

    // Index 2 is ccc in {a, b, ccc, d} but d.com in {b, ccc, d}. The request is made while the
    // first list shows and confirmed under the second, so it has to hold on to the rule and not to
    // its position; by position d.com would be deleted or edited.
    if (deleting) {
      spawn(s->remove(2));  // the user asked for ccc
    } else {
      spawn(s->edit(2));
    }
    drainEvents();
    // Two saves are held, so two releases. They come only after the drain has started the request:
    // released earlier, the list would already have moved and index 2 would rightly mean d.com.
    prefs->releaseReady();
    prefs->releaseReady();
    drainEvents();
    ASSERT_EQ(s->rules(), (QList<CustomRule>{kB, kC, kD}));
    if (deleting) {
      click(named("ruleDeleteConfirm"));
      EXPECT_EQ(c.customRules(), (QList<CustomRule>{kB, kD}));
    } else {
      ASSERT_NE(editor(), nullptr);
      EXPECT_EQ(editor()->field()->text(), u"ccc");
      type(QStringLiteral("cc2"));
      saveEditor();
      EXPECT_EQ(c.customRules(), (QList<CustomRule>{kB, rule(RuleKind::keyword, "cc2", RuleAction::reject), kD}));
    }
    nav()->top()->dismiss();
    drainEvents();
  }
}

TEST_F(RulesSheetTest, SwitchedOffTheSavedRulesAreDimmedInertButFocusable) {
  VpnController &c = withRules({kA, kB}, false);
  openSheet(c);
  EXPECT_FALSE(named<QAbstractButton>("rulesAdd")->isEnabled());
  EXPECT_FALSE(named("rulesOrderHint")->isVisible());
  EXPECT_FALSE(named("rulesEmpty")->isVisible());
  // While the switch is off a wrapper stands around each saved row. It takes the keyboard's focus,
  // so the list can still be walked through, but lets no click reach the row or its delete button.
  const auto wrappers = window.findChildren<QWidget *>(QStringLiteral("focusOnlyRow"));
  ASSERT_EQ(wrappers.size(), 2);
  click(wrappers[0]);
  click(rows()[0]->findChild<QWidget *>(QStringLiteral("ruleDelete")));
  EXPECT_EQ(routes(), 1) << "no editor, no confirmation";

  wrappers[1]->setFocus(Qt::TabFocusReason);
  drainEvents();
  const QImage img = picture(&window);
  // One pixel below the wrapper's top edge, halfway along it, where the focus frame is drawn;
  // mapped to the window because the picture is of the whole window.
  const QPoint edge = wrappers[1]->mapTo(&window, QPoint(wrappers[1]->width() / 2, 1));
  EXPECT_EQ(at(img, edge).name(), kAccent().name()) << "the focus frame";
  shoot(&window, QStringLiteral("sheet-off-focus"));

  // Switching on needs the custom segment; the rows then react.
  tapSegment("rulesSwitch", 1);
  EXPECT_TRUE(c.customRulesOn);
  EXPECT_TRUE(named<QAbstractButton>("rulesAdd")->isEnabled());
  EXPECT_TRUE(window.findChildren<QWidget *>(QStringLiteral("focusOnlyRow")).isEmpty());
  EXPECT_EQ(c.customRules(), (QList<CustomRule>{kA, kB})) << "the saved rules are kept";
}

TEST_F(RulesSheetTest, AtTheLimitAddOnlyTellsWhileRowsStillOpen) {
  QList<CustomRule> many;
  // Numbered names, n0.com onwards, keep the rules distinct, so it is the count that stops Add and
  // not a duplicate. The temporary byte array behind constData() lives until the call ends, and
  // rule() copies the text before that.
  for (int i = 0; i < CustomRules::kMaxRules; ++i)
    many.append(rule(RuleKind::domain, (QStringLiteral("n%1.com").arg(i)).toUtf8().constData()));
  VpnController &c = withRules(many, true);
  openSheet(c);
  click(named("rulesAdd"));
  EXPECT_EQ(editor(), nullptr);
  ASSERT_NE(topAction(L()->homeGotIt()), nullptr);
  QStringList texts;
  for (auto *t : nav()->top()->findChildren<TextView *>()) texts << t->text();
  // The number is written out on purpose of the check: a changed kMaxRules fails here until the
  // expected text follows.
  EXPECT_TRUE(texts.contains(L()->rulesErrTooMany(300))) << texts.join(u'|').toStdString();
  click(topAction(L()->homeGotIt()));
  // Editing leaves the count as it is, so the limit doesn't bar it.
  click(rows()[0]);
  EXPECT_NE(editor(), nullptr);
}

TEST_F(RulesSheetTest, ClosingWhileTheEditorIsOpenSavesNothingAndCloseTakesOnlyItsOwnRoute) {
  VpnController &c = withRules({kA}, true);
  openSheet(c);
  click(named("rulesAdd"));
  type(QStringLiteral("z.com"));
  // The first route is the lowest, the sheet's. Dismissing it and not the top one shows that it
  // removes itself and not whatever stands highest.
  OverlayRoute *sheetRoute = nav()->routes().first();
  sheetRoute->dismiss();  // the sheet goes while the editor stands above it
  drainEvents();
  EXPECT_EQ(routes(), 1);
  EXPECT_NE(editor(), nullptr) << "only the sheet's own route went";
  // The orphaned editor still accepts z.com and answers, but with its sheet gone the answer must
  // not reach the controller.
  saveEditor();
  drainEvents();
  EXPECT_EQ(c.customRules(), (QList<CustomRule>{kA}));
}

TEST_F(RulesSheetTest, NextConnectionHintFollowsTheRunningTunnel) {
  VpnController &c = withRules({kA}, true);
  run(c.connect());
  advance(Millis(2000));
  ASSERT_EQ(c.status, u"connected");
  openSheet(c);
  EXPECT_FALSE(named("rulesSavedNextConn")->isVisible());

  tapSegment("rulesSwitch", 0);
  EXPECT_FALSE(c.customRulesOn);
  EXPECT_TRUE(named("rulesSavedNextConn")->isVisible());
  shoot(&window, QStringLiteral("sheet-next-conn"));

  // The hint compares the saved rules with those the tunnel runs on. It isn't a mark for
  // "something was changed", so going back to the running state hides it again.
  tapSegment("rulesSwitch", 1);
  EXPECT_FALSE(named("rulesSavedNextConn")->isVisible()) << "the rules match the running ones again";
  tapSegment("rulesSwitch", 0);
  EXPECT_TRUE(named("rulesSavedNextConn")->isVisible());
  run(c.disconnect());
  advance(Millis(2000));
  EXPECT_FALSE(named("rulesSavedNextConn")->isVisible());
}

TEST_F(RulesSheetTest, TheHandleResizesWithinLimitsAndAFlingDownCloses) {
  VpnController &c = withRules({kA}, true);
  openSheet(c);
  auto *route = qobject_cast<SheetRoute *>(nav()->top());
  ASSERT_NE(route, nullptr);
  QWidget *handle = route->findChild<SheetDragHandle *>();
  ASSERT_NE(handle, nullptr);
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kInitial);
  const QPoint at(handle->width() / 2, handle->height() / 2);
  auto drag = [&](int dy) {
    QTest::mousePress(handle, Qt::LeftButton, {}, at);
    // A move has no button of its own; the held left button goes in the buttons argument, which
    // tells a drag from a hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(at.x(), at.y() + dy), handle->mapToGlobal(QPointF(at.x(), at.y() + dy)),
                     Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, at + QPoint(0, dy));
    drainEvents();
  };
  drag(-window.height());  // far up: held at the top limit
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kMax);
  // In the window of 720 this is 432 px down from the top limit, which stops at the lowest size.
  // The next drag, 216 px, starts from there and has no shrinking left to do, so it closes the
  // sheet.
  drag(static_cast<int>(window.height() * 0.6));  // down to the lowest size, not past it much
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kMin);
  EXPECT_EQ(routes(), 1);
  drag(static_cast<int>(window.height() * 0.3));
  EXPECT_EQ(routes(), 0) << "flung down: closed";
}

TEST_F(RulesSheetTest, TheListDragGrowsTheSheetBeforeItScrollsAndDismissesItFromItsTop) {
  QList<CustomRule> many;
  for (int i = 0; i < 30; ++i) many.append({RuleKind::domain, QStringLiteral("site%1.com").arg(i), RuleAction::proxy});
  VpnController &c = withRules(many, true);
  openSheet(c);
  auto *route = qobject_cast<SheetRoute *>(nav()->top());
  ASSERT_NE(route, nullptr);
  QScrollBar *bar = named<QScrollArea>("rulesScroll")->verticalScrollBar();
  // The drags below need room to scroll; with a list that nearly fits, the bar would stop at its
  // end and the sums would not hold.
  ASSERT_GT(bar->maximum(), 300);
  const int h = route->height();
  // `share` is a part of the route's height, negative for up. `during` looks at the sheet while
  // the drag is still held. The drag starts on a row, so it also checks that a drag is not taken
  // for a tap.
  auto drag = [&](qreal share, const std::function<void()> &during = {}) {
    QWidget *row = rows()[1];
    testkit::dragOn(row, row->rect().center(), static_cast<int>(std::lround(share * h)), 6, during);
    drainEvents();
  };

  // Up: the sheet grows to its highest height first, then the list scrolls.
  drag(-0.1);
  EXPECT_NEAR(*route->heightFraction(), CustomRulesSheet::kInitial + 0.1, 0.005);
  EXPECT_EQ(bar->value(), 0);
  drag(-0.2);
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kMax);
  // The two drags together cover 0.3 of the height. The sheet used up kMax - kInitial of it by
  // growing, and the list has to scroll by exactly the rest.
  EXPECT_NEAR(bar->value(), (0.3 - (CustomRulesSheet::kMax - CustomRulesSheet::kInitial)) * h, 3);
  EXPECT_EQ(editor(), nullptr) << "a drag that starts on a row opens nothing";
  EXPECT_EQ(routes(), 1);

  // Down while scrolled: the list goes back to its top before the sheet moves.
  const int scrolled = bar->value();
  drag(0.5 * scrolled / h);
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kMax);
  EXPECT_NEAR(bar->value(), scrolled / 2, 3);
  // At the top the sheet shrinks, then, below its lowest height, follows the
  // finger down; let go above the threshold it settles at its lowest.
  const qreal toLowest = CustomRulesSheet::kMax - CustomRulesSheet::kMin;
  qreal pulled = 0;
  // One drag in three parts: the bar's value brings the list to its top, toLowest shrinks the
  // sheet, and the 0.08 left over pulls it below its lowest height. The pull is read during the
  // drag because it is back at 0 once let go.
  drag(static_cast<qreal>(bar->value()) / h + toLowest + 0.08, [&] { pulled = route->pulled(); });
  EXPECT_EQ(bar->value(), 0);
  EXPECT_NEAR(pulled, 0.08 * h, 3);
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kMin);
  EXPECT_EQ(route->pulled(), 0);
  EXPECT_EQ(routes(), 1);
  // A mouse wheel only scrolls.
  QWidget *viewport = named<QScrollArea>("rulesScroll")->viewport();
  testkit::wheelOn(viewport, viewport->rect().center(), -2);
  drainEvents();
  EXPECT_GT(bar->value(), 0);
  EXPECT_DOUBLE_EQ(*route->heightFraction(), CustomRulesSheet::kMin);
  // Back at the top, so that the next drag is spent on the sheet and none of it on scrolling. The
  // sheet already has its lowest height, so kMin * (1 - kDismissBelow) is the pull at which it is
  // dismissed, and 0.02 goes just beyond.
  bar->setValue(0);
  // Past the threshold it goes.
  drag(CustomRulesSheet::kMin * (1 - SheetRoute::kDismissBelow) + 0.02);
  EXPECT_EQ(routes(), 0);
  EXPECT_EQ(c.customRules(), many) << "nothing edited on the way";

  // Two fingers on a touchpad drag it as well.
  openSheet(c);
  route = qobject_cast<SheetRoute *>(nav()->top());
  testkit::swipeOn(rows()[1], rows()[1]->rect().center(), -static_cast<int>(0.06 * h));
  drainEvents();
  EXPECT_NEAR(*route->heightFraction(), CustomRulesSheet::kInitial + 0.06, 0.005);
  testkit::swipeOn(rows()[1], rows()[1]->rect().center(), static_cast<int>(0.6 * h));
  drainEvents();
  EXPECT_EQ(routes(), 0);
}

TEST_F(RulesSheetTest, Pictures) {
  const QList<CustomRule> rules = {
      kA,
      kB,
      kC,
      rule(RuleKind::process, "NeteaseMusicWithAnExtremelyLongName", RuleAction::direct),
      rule(RuleKind::ipCidr, "10.0.0.0/8", RuleAction::direct),
      rule(RuleKind::port, "6000-6100"),
      rule(RuleKind::domainFull, "www.a-very-long-subdomain-name-that-will-not-fit.example.com", RuleAction::reject)};
  for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
    useLanguage(lang);
    for (const QSize size : {QSize(420, 760), QSize(1000, 760)}) {
      const QString width = size.width() < 640 ? QStringLiteral("narrow") : QStringLiteral("wide");
      window.resize(size);
      // The controller is made in the first round and kept for the others. The save that follows
      // empties the list, which otherwise still holds the seven rules of the round before.
      if (!ctl) withRules({}, true);
      run(ctl->saveCustomRules({}, true));
      openSheet(*ctl);
      shoot(&window, QStringLiteral("sheet-empty-") + width, {}, lang);
      nav()->top()->dismiss();
      drainEvents();
      run(ctl->saveCustomRules(rules, true));
      openSheet(*ctl);
      shoot(&window, QStringLiteral("sheet-rules-") + width, {}, lang);
      click(named("rulesAdd"));
      editor()->setKind(RuleKind::process);
      type(QStringLiteral("Telegram.app/Contents"));
      saveEditor();
      ASSERT_FALSE(editor()->error().isEmpty());
      QWidget *error = named("ruleError");
      // The visible region covers the whole label only if the scroll area clips none of it.
      EXPECT_EQ(error->visibleRegion().boundingRect(), error->rect()) << "scrolled into view";
      shoot(&window, QStringLiteral("editor-error-") + width, {}, lang);
      // The editor first, then the sheet: the second call must already find the sheet on top, with
      // no drain in between.
      nav()->top()->dismiss();
      nav()->top()->dismiss();
      drainEvents();
    }
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The editor's three pickers draw their labels at one size, whole words
// shrunk together down to the least text size; a word longer than its
// segment even then ends in "…" (never cut through its letters) and shows
// whole in the segment's tooltip. Each picker stands as high as its labels.
TEST_F(RulesSheetTest, ThePickersShareOneLabelSizeAndCutOnlyWithAnEllipsis) {
  useLanguage(QStringLiteral("ru"));
  make();
  spawn(editInto(&window, std::nullopt, {}, &result));
  drainEvents();
  const auto bars = [&] {
    return QList<SegmentedBar *>{named<SegmentedBar>("ruleKindsA"), named<SegmentedBar>("ruleKindsB"),
                                 named<SegmentedBar>("ruleActions")};
  };
  // Narrow comes before 400 so that the bars also have to grow again; a height left over from 360
  // would differ from heightForWidth() there.
  for (const int width : {760, 360, 400}) {
    SCOPED_TRACE(width);
    window.resize(width, 720);
    drainEvents();
    const qreal size = bars()[0]->labelSize();
    for (SegmentedBar *b : bars()) {
      EXPECT_EQ(b->labelSize(), size) << b->objectName().toStdString();
      EXPECT_GE(b->labelSize(), kLeastTextSize);
      EXPECT_EQ(b->height(), b->heightForWidth(b->width())) << b->objectName().toStdString();
    }
  }
  // At 360 "Приложение" is wider than its segment at the least size.
  window.resize(360, 720);
  drainEvents();
  SegmentedBar *kinds = bars()[1];
  EXPECT_EQ(kinds->labelSize(), kLeastTextSize);
  // The picture is thrown away. Grabbing it makes the bar paint at its new width and size before
  // the tooltip is asked for.
  kinds->grab();
  const QPoint app = kinds->segmentRect(2).center().toPoint();
  // Sent straight to the bar, so the test doesn't wait for the pointer to rest. The tooltip is one
  // for the whole application, hence hidden again afterwards.
  QHelpEvent help(QEvent::ToolTip, app, kinds->mapToGlobal(app));
  QApplication::sendEvent(kinds, &help);
  EXPECT_EQ(QToolTip::text(), L()->rulesKindProcess());
  QToolTip::hideText();
  nav()->top()->dismiss();
  drainEvents();
}

// The editor stands whole in a window with room for it, in a long language,
// before and after its error line comes: the dialog grows with its content
// and its body does not scroll.
TEST_F(RulesSheetTest, TheEditorStandsWholeAndGrowsWithItsErrorLine) {
  useLanguage(QStringLiteral("ru"));
  window.resize(400, 720);
  make();
  spawn(editInto(&window, std::nullopt, {}, &result));
  drainEvents();
  auto *dialog = qobject_cast<GlassDialog *>(nav()->top()->content());
  ASSERT_NE(dialog, nullptr);
  auto *scroll = dialog->findChild<QScrollArea *>(QStringLiteral("glassDialogScroll"));
  // Whole means three things: the dialog has the height its content asks for, the body has nothing
  // to scroll, and the action bar, mapped into the dialog, lies inside the visible part of the
  // body.
  const auto whole = [&](const char *when) {
    EXPECT_EQ(dialog->height(), dialog->heightForWidth(dialog->width())) << when;
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << when;
    auto *actions = named<QWidget>("ruleActions");
    const QRect a(actions->mapTo(dialog, QPoint(0, 0)), actions->size());
    EXPECT_TRUE(QRect(QPoint(0, scroll->y()), scroll->viewport()->size()).contains(a)) << when;
  };
  whole("opened");
  const int before = dialog->height();
  // The field is still empty, so Save is refused and the error line appears; the dialog must then
  // be higher than before.
  saveEditor();
  ASSERT_TRUE(named<QWidget>("ruleError")->isVisible());
  whole("with its error");
  EXPECT_GT(dialog->height(), before);
  shoot(&window, QStringLiteral("editor-ru-400"));
  nav()->top()->dismiss();
  drainEvents();
}

}  // namespace
}  // namespace quillon
