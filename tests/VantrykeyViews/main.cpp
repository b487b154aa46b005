#include <gtest/gtest.h>

#include <QApplication>

// The views need a GUI application (the tray item a widgets one); they render offscreen.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("VANTRY_COLOR_SCHEME", "light");
  qputenv("VANTRY_REDUCE_MOTION", "0");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
