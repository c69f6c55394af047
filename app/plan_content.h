// A shop plan's description as the panel's operator wrote it (a JSON feature
// list, HTML from a fragment to a whole page, or plain text), reduced to rows
// the app draws in its own style. HTML is never rendered: a tolerant pattern
// scanner keeps lines, one header and separators; scripts, styles, links and
// images are dropped unread.
//
//   std::shared_ptr<const PlanContentModel> m = planContentModel(plan.content);   // cached
//   for (const PlanBlock &b : parsePlanHtml(html)) ...
//
// Everything here is plain text: a decoded entity that spells a tag stays text.
#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace quillon {

enum class PlanIcon {
  payments,
  globe,
  bolt,
  devices,
  history,
  speedometer,
  television,
  shield,
  cancel,
  check,
  priceTag
};

struct PlanSpan {
  QString text;
  bool bold = false;
  bool operator==(const PlanSpan &) const = default;
};

struct PlanLine {
  QList<PlanSpan> spans;
  std::optional<PlanIcon> icon;
  bool red = false;
  QString text() const;
  bool operator==(const PlanLine &) const = default;
};

struct PlanHeader {
  QString title;
  QString tag;
  QString price;
  QString recommendation;
  bool operator==(const PlanHeader &) const = default;
};

struct PlanRule {
  bool operator==(const PlanRule &) const = default;
};

using PlanBlock = std::variant<PlanLine, PlanHeader, PlanRule>;

// The description's rows in reading order; never fails.
QList<PlanBlock> parsePlanHtml(const QString &html);

struct PlanFeature {
  QString text;
  bool supported = false;
  bool operator==(const PlanFeature &) const = default;
};

// The feature-list form: a JSON list whose first object has "feature". None
// for anything else.
std::optional<QList<PlanFeature>> planFeatureList(const QString &trimmed);

struct PlanContentModel {
  enum class Form { empty, features, blocks, plain };
  Form form = Form::empty;
  QList<PlanFeature> features;
  QList<PlanBlock> blocks;
  QString plain;
};

// Descriptions longer than this are cut before they are read: the panel's
// text is parsed on the event loop.
inline constexpr qsizetype kPlanContentMaxChars = 128 * 1024;
// The markup scanner reads at most this much: far more than a card shows.
inline constexpr qsizetype kPlanHtmlMaxChars = 32 * 1024;
// Blocks nested deeper than this are read as one line.
inline constexpr int kPlanContentMaxNesting = 16;
// What a card lays out at most: no one reads more on a plan card, and more
// text from a hostile panel would hold the window while it is laid out.
inline constexpr qsizetype kPlanContentMaxRows = 20;
inline constexpr qsizetype kPlanContentMaxLineChars = 300;
inline constexpr qsizetype kPlanContentMaxPlainChars = 1000;

// The form and rows of a description, parsed once per distinct text.
std::shared_ptr<const PlanContentModel> planContentModel(const QString &content);
PlanContentModel parsePlanContent(const QString &content);
void clearPlanContentCacheForTesting();

namespace plan_content {
QString decode(QString text);
QString plainText(QStringView html);
bool isRedish(QStringView attributes);
PlanIcon iconFor(const QString &classValue);
}  // namespace plan_content

}  // namespace quillon
