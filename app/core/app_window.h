#pragma once

class QWidget;

namespace quillon {

// Fills the host's window with the app's first view (shown while starting).
void populateWindow(QWidget *window);

// The whole app in the host's window, once the host is attached: the
// diagnostic log, the web view's builder, the first view, the root view and
// the start-up. Defined with the start-up (main.cpp), above this layer.
void startApp(QWidget *window);

}  // namespace quillon
