#pragma once

class QWidget;

namespace quillon {
// Fills the host's window with the app's first view.
void populateWindow(QWidget *window);
}
