#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  // As in the phone: the phone's relay client leaves Qt's network thread still ending when a
  // test ends, so OpenSSL must not tear itself down at exit underneath it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
