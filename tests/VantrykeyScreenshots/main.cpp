#include <gtest/gtest.h>

#include <QApplication>

// On the platform given (xcb under Xvfb for the shadows), else offscreen.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  qputenv("VANTRY_REDUCE_MOTION", "0");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
