// The yardstick of the frame benchmark: a plain Qt Widgets window that says
// when it painted its first frame, then idles.
#include <QApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

class Window : public QWidget {
 protected:
  void paintEvent(QPaintEvent *event) override {
    QWidget::paintEvent(event);
    if (painted_) return;
    painted_ = true;
    std::fprintf(stderr, "quillon: first frame\n");
    std::fflush(stderr);
  }

 private:
  bool painted_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  Window window;
  auto *layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Quillon"), &window));
  window.resize(1080, 720);
  window.show();
  return app.exec();
}
