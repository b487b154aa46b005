// vantry-relay: a local relay for running and testing the system on one machine.
//
//   vantry-relay --cert CERT.pem --key KEY.pem [--port N] [--answer-timeout-ms N]
//                [--offline-macs N] [--test-switches]
//
// Listens on 127.0.0.1 over TLS (port 0 picks a free one) and prints "listening on PORT" once
// ready. Macs connect to wss://127.0.0.1:PORT/v1/macs/<mac>/socket; phones use the HTTPS
// endpoints beside it.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <cstdio>

#include "tools/relay/RelayServer.hpp"

namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int fail(const char* message) {
  std::fprintf(stderr, "vantry-relay: %s\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("A local relay between a Mac's link and a phone.");
  parser.addHelpOption();
  const QCommandLineOption cert("cert", "The server's certificate chain (PEM).", "file");
  const QCommandLineOption key("key", "The server's private key (PEM).", "file");
  const QCommandLineOption port("port", "The port on 127.0.0.1 (0: any free one).", "port", "0");
  const QCommandLineOption timeout("answer-timeout-ms", "How long to wait for the Mac's answer.",
                                   "ms", "10000");
  const QCommandLineOption switches("test-switches",
                                    "Serve /v1/test/ to make the relay misbehave.");
  const QCommandLineOption offline(
      "offline-macs", "How many offline Macs' last states to remember.", "count", "1000");
  parser.addOptions({cert, key, port, timeout, switches, offline});
  parser.process(app);

  const auto chain = QSslCertificate::fromData(readAll(parser.value(cert)), QSsl::Pem);
  const QSslKey privateKey(readAll(parser.value(key)), QSsl::Ec, QSsl::Pem);
  if (chain.isEmpty()) {
    return fail("no certificate: give --cert with a PEM file");
  }
  if (privateKey.isNull()) {
    return fail("no private key: give --key with a PEM file holding an EC key");
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(privateKey);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // phones and Macs bring no client certificate

  vantry::RelayServer::Options options;
  options.answerTimeout = std::chrono::milliseconds(parser.value(timeout).toLongLong());
  options.testSwitches = parser.isSet(switches);
  options.offlineMacs = parser.value(offline).toULongLong();
  vantry::RelayServer server(options);
  server.sslSetup(tls);
  const quint16 bound = server.listen(QHostAddress::LocalHost, parser.value(port).toUShort());
  if (bound == 0) {
    return fail("could not listen on 127.0.0.1 at that port");
  }
  std::printf("listening on %u\n", static_cast<unsigned>(bound));
  std::fflush(stdout);
  return app.exec();
}
