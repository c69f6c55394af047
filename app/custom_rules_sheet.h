// The custom rules sheet: the default/custom switch and the user's routing
// rules, each change handed to the controller at once, which cleans and stores
// the list; the sheet shows the controller's cleaned copy after each save.
//
//   co_await showCustomRulesSheet(this, controller);   // ends when the sheet closes
#pragma once

#include "core/async.h"
#include "custom_rules.h"
#include "ui/icons.h"
#include "ui/navigator.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace quillon {

class VpnController;
class TextView;
class FilledButton;
class SegmentedBar;
class IconButton;

// The text of a refusal of the rule editor.
QString ruleErrorText(RuleInputError error);

QCoro::Task<> showCustomRulesSheet(QWidget *context, VpnController *controller);

class CustomRulesSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kInitial = 0.82;
  static constexpr qreal kMin = 0.45;
  static constexpr qreal kMax = 0.95;

  CustomRulesSheet(VpnController *controller, RouteHandle<bool> route, QWidget *parent = nullptr);

  // The working copy on show.
  const QList<CustomRule> &rules() const { return rules_; }

  QCoro::Task<> setOn(bool on);
  // Adds (none) or edits the rule shown at `index`.
  QCoro::Task<> edit(std::optional<int> index);
  QCoro::Task<> remove(int index);

 private:
  void refresh();
  void rebuildRows();
  QWidget *makeRow(int index, bool on);
  QCoro::Task<> persist();
  // Waits for the save that is still under way, so the list is the cleaned one.
  QCoro::Task<> settleSave();
  QCoro::Task<> tell(QString text);
  bool open() const { return route_.isActive(); }

  QPointer<VpnController> controller_;
  RouteHandle<bool> route_;
  QList<CustomRule> rules_;
  std::optional<Future<>> saved_;  // the latest save
  TextView *title_;
  IconButton *close_;
  SegmentedBar *switch_;
  QWidget *list_;
  QVBoxLayout *listLayout_;
  TextView *modeHint_;
  QWidget *modeHintRow_;
  QWidget *orderHintRow_;
  TextView *orderHint_;
  QWidget *nextConnRow_;
  TextView *nextConn_;
  TextView *empty_;
  QWidget *rows_;
  QVBoxLayout *rowsLayout_;
  FilledButton *add_;
  QList<CustomRule> shownRules_;
  std::optional<bool> shownOn_;
  QString segmentsLocale_;
};

// The add/edit dialog's body: kind, value and action, with the refusal under
// the field. Closes its route with the rule once it passes the checks.
class RuleEditor : public QWidget {
  Q_OBJECT
 public:
  RuleEditor(std::optional<CustomRule> editing, QList<CustomRule> others, RouteHandle<CustomRule> route,
             QWidget *parent = nullptr);

  void save();
  void setKind(RuleKind kind);
  void setAction(RuleAction action);
  RuleKind kind() const { return kind_; }
  RuleAction action() const { return action_; }
  QString error() const { return error_.value_or(QString()); }
  QLineEdit *field() const { return field_; }

 private:
  void setError(std::optional<QString> error);
  void revealError();
  void applyKind();

  std::optional<CustomRule> editing_;
  QList<CustomRule> others_;
  RouteHandle<CustomRule> route_;
  RuleKind kind_;
  RuleAction action_;
  std::optional<QString> error_;
  SegmentedBar *kindsA_;
  SegmentedBar *kindsB_;
  SegmentedBar *actions_;
  QLineEdit *field_;
  TextView *scope_;
  TextView *errorView_;
};

QCoro::Task<std::optional<CustomRule>> showRuleEditor(QWidget *context, std::optional<CustomRule> editing,
                                                      QList<CustomRule> others);

}  // namespace quillon
