// main() of every app test: a QApplication on the offscreen platform, then gtest.
#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Keep tests away from the user's own settings and data.
  QStandardPaths::setTestModeEnabled(true);
  // Nor write the diagnostic log file under the real home folder.
  if (qEnvironmentVariableIsEmpty("QUILLON_TEST_RUN")) qputenv("QUILLON_TEST_RUN", "1");
  // As the host does: a web engine in a library loaded later needs this first.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
