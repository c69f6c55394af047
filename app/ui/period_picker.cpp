/*
 * Lists the periods a plan has a price for and lets the user pick one in a bottom sheet.
 * choosePlanPeriod settles the cases that need no question and passes the rest to
 * showPlanPeriodPicker, which awaits a sheet filled by pickerContent. Rows, prices and order all
 * come from pricedCents and planPeriodKeys, so a period without a positive price is not offered. A
 * row closes the sheet with its key, and the cancel button dismisses it without one.
 */
#include "ui/period_picker.h"

#include "airport_api.h"
#include "l10n/loc.h"
#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/sheet_rows.h"
#include "ui/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quillon {

namespace {

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// Builds one tappable row: icon, period name, price. The row for the last period differs in its
// icon, the accent colour and an extra line of text. The plan id and key in the object name tell
// the rows apart.
QWidget *periodRow(const Plan &plan, const QString &key, qint64 cents, bool last, std::function<void()> onTap) {
  auto *row = new GlassTappable();
  row->setObjectName(QStringLiteral("planPeriodChoice:%1:%2").arg(plan.id).arg(key));
  row->setPadding(QMargins(14, 8, 14, 8));
  row->setOnTap(std::move(onTap));
  auto *inner = new QWidget();
  auto *h = new QHBoxLayout(inner);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  h->addWidget(new IconView(last ? icons::replay : icons::schedule, 20, last ? Tone(kAccent) : inkSoft()), 0,
               Qt::AlignVCenter);
  auto *labels = new QVBoxLayout();
  labels->setSpacing(2);
  labels->addWidget(new TextView(periodLabel(key), TextStyle{15, 700, 0, 0, kInk}));
  if (last) labels->addWidget(new TextView(L()->meRenewSameAsLast(), TextStyle{11, 400, 0, 0, kAccent}));
  h->addLayout(labels, 1);
  auto *price = new TextView(yuanText(cents), TextStyle{16, 800, 0, 0, kAccent});
  price->setMaxLines(1);
  h->addWidget(price, 0, Qt::AlignVCenter);
  row->setChild(inner);
  // Gives assistive tools the period and price as one text for the whole row.
  row->setAccessibleName(periodLabel(key) + u' ' + yuanText(cents));
  return row;
}

QWidget *pickerContent(const Plan &plan, const QString &titleText, const QString &subtitleText,
                       const QString &lastPeriod, RouteHandle<QString> handle) {
  auto *outer = new QWidget();
  outer->setObjectName(QStringLiteral("planPeriodPicker"));
  auto *outerLayout = new QVBoxLayout(outer);
  outerLayout->setContentsMargins(12, 12, 12, 12);
  auto *panel = new GlassPanel();
  panel->setRadius(12);
  panel->setFill(kDialogFill);
  panel->setPadding(QMargins(18, 18, 18, 10));
  outerLayout->addWidget(panel);

  auto *column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto *title = new TextView(titleText.isEmpty() ? plan.name : titleText, TextStyle{16, 800, 0, 0, kInk});
  title->setObjectName(QStringLiteral("planPeriodTitle"));
  title->setMaxLines(2);
  column->addWidget(title);
  column->addSpacing(4);
  auto *subtitle =
      new TextView(subtitleText.isEmpty() ? L()->shopPickPeriod() : subtitleText, TextStyle{12, 400, 0, 0, inkSoft()});
  subtitle->setObjectName(QStringLiteral("planPeriodSubtitle"));
  column->addWidget(subtitle);
  column->addSpacing(14);

  auto *rows = new QWidget();
  auto *list = new QVBoxLayout(rows);
  // The sheet's rows sit in a scrolling-independent margin of their own, inside the panel's
  // padding.
  list->setContentsMargins(2, 2, 2, 2);  // room for the rows' hairline shadows
  list->setSpacing(8);
  for (const QString &key : periodPickerRows(plan, lastPeriod)) {
    const bool last = !lastPeriod.isEmpty() && key == lastPeriod;
    // Reading the price without a check relies on periodPickerRows returning only keys that
    // pricedCents has a price for. The handle and the key are copied into the callback, since the
    // loop's key is gone when the row is tapped.
    list->addWidget(periodRow(plan, key, *pricedCents(plan, key), last, [handle, key] { handle.close(key); }));
  }
  // The stretch factor hands the rows the column's spare height, while the title and the cancel
  // button have none.
  column->addWidget(new SheetRows(rows, QStringLiteral("planPeriodRows")), 1);
  column->addSpacing(6);
  auto *cancel = new TextButton(L()->cancel());
  cancel->setObjectName(QStringLiteral("planPeriodCancel"));
  cancel->setTone(inkSoft());
  QObject::connect(cancel, &QAbstractButton::clicked, cancel, [handle] { handle.dismiss(); });
  column->addWidget(cancel, 0, Qt::AlignHCenter);
  return outer;
}

}  // namespace

// The order here is also the index into the months table of monthsOfPeriod, so a key added or
// moved must be matched there.
const QStringList &planPeriodKeys() {
  static const QStringList keys{QStringLiteral("month_price"),     QStringLiteral("quarter_price"),
                                QStringLiteral("half_year_price"), QStringLiteral("year_price"),
                                QStringLiteral("two_year_price"),  QStringLiteral("three_year_price"),
                                QStringLiteral("onetime_price")};
  return keys;
}

int monthsOfPeriod(const QString &key) {
  // Runs parallel to planPeriodKeys: half_year_price is at index 2 and gives 6. The closing 0
  // belongs to onetime_price, so a caller working out a price per month must check for 0 before
  // dividing.
  static constexpr int months[] = {1, 3, 6, 12, 24, 36, 0};
  const qsizetype i = planPeriodKeys().indexOf(key);
  return i < 0 ? 0 : months[i];
}

std::optional<qint64> pricedCents(const Plan &plan, const QString &key) {
  // A zero or negative price counts as no price. Should a key occur twice, the first positive
  // entry wins.
  for (const auto &[k, cents] : plan.prices)
    if (k == key && cents > 0) return cents;
  return std::nullopt;
}

QStringList pricedPeriods(const Plan &plan) {
  QStringList out;
  // Walking the fixed keys rather than the plan's prices sets the order and leaves out keys the
  // list does not know.
  for (const QString &key : planPeriodKeys())
    if (pricedCents(plan, key)) out.append(key);
  return out;
}

QStringList periodPickerRows(const Plan &plan, const QString &lastPeriod) {
  QStringList rows = pricedPeriods(plan);
  // Moves the last period up without listing it twice: month, quarter, year with quarter last
  // becomes quarter, month, year. If the plan no longer prices it, removeOne finds nothing and the
  // order stays.
  if (!lastPeriod.isEmpty() && rows.removeOne(lastPeriod)) rows.prepend(lastPeriod);
  return rows;
}

QCoro::Task<std::optional<QString>> showPlanPeriodPicker(QWidget *context, Plan plan, QString title, QString subtitle,
                                                         QString lastPeriod) {
  // The task is made in a statement of its own: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  const std::function<QWidget *(RouteHandle<QString>)> build = [&](RouteHandle<QString> h) {
    // The captured references point to this coroutine's own parameters, which stay in its frame
    // while the sheet is awaited.
    return pickerContent(plan, title, subtitle, lastPeriod, h);
  };
  QCoro::Task<std::optional<QString>> sheet =
      showBottomSheet<QString>(context, build, SheetOptions{.maxHeightFraction = 0.85, .maxWidth = 560});
  co_return co_await sheet;
}

QCoro::Task<std::optional<QString>> choosePlanPeriod(QWidget *context, Plan plan, QString title, QString subtitle,
                                                     QString lastPeriod) {
  const QStringList periods = pricedPeriods(plan);
  // The caller gets the same empty answer here as when the user backs out of the sheet.
  if (periods.isEmpty()) co_return std::nullopt;
  // Only a plan sold by the year alone is bought without the sheet.
  if (periods == QStringList{QStringLiteral("year_price")}) co_return periods.first();
  // The arguments can be moved because periods was worked out before and the plan is not read
  // again here.
  QCoro::Task<std::optional<QString>> sheet =
      showPlanPeriodPicker(context, std::move(plan), std::move(title), std::move(subtitle), std::move(lastPeriod));
  co_return co_await sheet;
}

}  // namespace quillon
