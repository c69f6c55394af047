#pragma once

class QWidget;

namespace quillon {

struct BrandConfig;

// Fills the host's window with the app's first view (shown while starting).
void populateWindow(QWidget *window);
// The plain view that stands until the root view exists: which brand
// configuration the start-up loaded.
void showBrandSummary(QWidget *window, const BrandConfig &config);

}  // namespace quillon
