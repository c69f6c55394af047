// PlanContent: a plan's description drawn in the app's own style (feature
// rows, lines with icons, the decorative header, separators), or as one plain
// paragraph. Never rich text: panel markup is only ever read, not rendered.
//
//   column->addWidget(new PlanContent(plan.content));
#pragma once

#include "plan_content.h"
#include "ui/icons.h"

#include <QWidget>

#include <memory>

namespace quillon {

// The glyph for a description icon.
Icon planIconGlyph(PlanIcon icon);

class PlanContent : public QWidget {
  Q_OBJECT
 public:
  explicit PlanContent(const QString &content, QWidget *parent = nullptr);

  QString content() const { return content_; }
  const PlanContentModel &model() const { return *model_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QString content_;
  std::shared_ptr<const PlanContentModel> model_;
};

}  // namespace quillon
