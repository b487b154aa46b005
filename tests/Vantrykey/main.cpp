#include <gtest/gtest.h>

#include <QCoreApplication>

// Qt objects of the application need an application object; everything else runs in virtual time.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
