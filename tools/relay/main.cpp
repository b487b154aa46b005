// vantry-relay: a local relay for running and testing the system on one machine.
//
//   vantry-relay --cert CERT.pem --key KEY.pem [--port N] [--answer-timeout-ms N]
//                [--offline-macs N] [--test-switches] [limits, see --help]
//
// Listens on 127.0.0.1 over TLS (port 0 picks a free one) and prints "listening on PORT" once
// ready. Macs connect to wss://127.0.0.1:PORT/v1/macs/<mac>/socket; phones use the HTTPS
// endpoints beside it.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <algorithm>
#include <cstdio>

#include "tools/relay/RelayServer.hpp"

namespace {

// An unreadable file gives the same empty result as an empty one; main then reports it as a
// missing certificate or key.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the exit status, so main can report and leave in one statement. The message goes to
// stderr, leaving stdout to the line that announces the port.
int fail(const char* message) {
  std::fprintf(stderr, "vantry-relay: %s\n", message);
  return 2;
}

}  // namespace

// Declares the options, parses them, checks the certificate, key and limits, and only then opens
// the port, so a bad setting ends the program with status 2 before anything listens.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Qt's HTTP server warns about every refused upgrade; a flood of them must not flood the log.
  QLoggingCategory::setFilterRules("qt.httpserver.warning=false");
  QCommandLineParser parser;
  parser.setApplicationDescription("A local relay between a Mac's link and a phone.");
  parser.addHelpOption();
  const QCommandLineOption cert("cert", "The server's certificate chain (PEM).", "file");
  const QCommandLineOption key("key", "The server's private key (PEM).", "file");
  const QCommandLineOption port("port", "The port on 127.0.0.1 (0: any free one).", "port", "0");
  const QCommandLineOption timeout("answer-timeout-ms", "How long to wait for the Mac's answer.",
                                   "ms", "10000");
  // Without a value name this is a plain flag, read with isSet further down.
  const QCommandLineOption switches("test-switches",
                                    "Serve /v1/test/ to make the relay misbehave.");
  const QCommandLineOption offline(
      "offline-macs", "How many offline Macs' last states to remember.", "count", "1000");
  parser.addOptions({cert, key, port, timeout, switches, offline});

  // The limits every client is held to, each with its default.
  const vantry::RelayLimits defaults;
  // Turns a default duration into the text the parser wants. Since the defaults come from
  // RelayLimits, --help and the behaviour without options follow a change made there.
  const auto ms = [](std::chrono::milliseconds value) { return QString::number(value.count()); };
  const QCommandLineOption largestFrame("max-frame-bytes", "The largest frame a Mac may send.",
                                        "bytes", QString::number(defaults.largestFrame));
  const QCommandLineOption largestBody("max-body-bytes", "The largest request body.", "bytes",
                                       QString::number(defaults.largestBody));
  const QCommandLineOption largestHead("max-header-bytes",
                                       "The largest request line and headers together.", "bytes",
                                       QString::number(defaults.largestHead));
  const QCommandLineOption handshake("tls-handshake-timeout-ms",
                                     "How long a TLS handshake may take.", "ms",
                                     ms(defaults.tlsHandshakeTimeout));
  const QCommandLineOption request("request-timeout-ms",
                                   "How long a request may take to arrive, from its first byte.",
                                   "ms", ms(defaults.requestTimeout));
  const QCommandLineOption idle("idle-timeout-ms",
                                "How long a connection may wait for its next request.", "ms",
                                ms(defaults.idleTimeout));
  const QCommandLineOption socketIdle("socket-idle-timeout-ms",
                                      "How long a Mac's socket may go without a frame.", "ms",
                                      ms(defaults.socketIdleTimeout));
  const QCommandLineOption connections("max-connections-per-address",
                                       "Open connections one client address may hold.", "count",
                                       QString::number(defaults.connectionsPerAddress));
  // The rates and bursts are read as doubles, so a fraction such as 0.5, one connection every two
  // seconds, is accepted.
  const QCommandLineOption connectionRate("connections-per-second",
                                          "Connections one client address may open, over time.",
                                          "rate", QString::number(defaults.connectionsPerSecond));
  const QCommandLineOption connectionBurst("connection-burst",
                                           "Connections one client address may open at once.",
                                           "count", QString::number(defaults.connectionBurst));
  const QCommandLineOption rate("requests-per-second",
                                "Requests one client address may send, over time.", "rate",
                                QString::number(defaults.requestsPerSecond));
  const QCommandLineOption burst("request-burst", "Requests one client address may send at once.",
                                 "count", QString::number(defaults.requestBurst));
  parser.addOptions({largestFrame, largestBody, largestHead, handshake, request, idle, socketIdle,
                     connections, connectionRate, connectionBurst, rate, burst});
  // Every option must be added before this call: an unknown one ends the program here with an
  // error, and --help prints the text and exits.
  parser.process(app);

  const auto chain = QSslCertificate::fromData(readAll(parser.value(cert)), QSsl::Pem);
  // The key is parsed as EC, so a PEM file with an RSA key gives a null key and is refused below,
  // just like a missing file.
  const QSslKey privateKey(readAll(parser.value(key)), QSsl::Ec, QSsl::Pem);
  if (chain.isEmpty()) {
    return fail("no certificate: give --cert with a PEM file");
  }
  if (privateKey.isNull()) {
    return fail("no private key: give --key with a PEM file holding an EC key");
  }
  // Starts from Qt's defaults, so protocol versions and ciphers stay as Qt sets them and only the
  // identity and peer check change.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(privateKey);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // phones and Macs bring no client certificate

  vantry::RelayServer::Options options;
  options.answerTimeout = std::chrono::milliseconds(parser.value(timeout).toLongLong());
  options.testSwitches = parser.isSet(switches);
  options.offlineMacs = parser.value(offline).toULongLong();
  // Text that is not a number becomes 0, which the check below refuses for these limits:
  // "--max-body-bytes 64k" ends in an error instead of a limit of 64.
  const auto count = [&](const QCommandLineOption& option) {
    return static_cast<std::size_t>(parser.value(option).toULongLong());
  };
  // Parsed as signed, so a negative duration stays negative and is caught by the check below.
  const auto duration = [&](const QCommandLineOption& option) {
    return std::chrono::milliseconds(parser.value(option).toLongLong());
  };
  // A reference into options, so the assignments below fill the very object handed to the server.
  // They must all come before the server is built, because its constructor takes options by value
  // and later changes would not reach it.
  auto& limits = options.limits;
  limits.largestFrame = count(largestFrame);
  limits.largestBody = count(largestBody);
  limits.largestHead = count(largestHead);
  limits.tlsHandshakeTimeout = duration(handshake);
  limits.requestTimeout = duration(request);
  limits.idleTimeout = duration(idle);
  limits.socketIdleTimeout = duration(socketIdle);
  limits.connectionsPerAddress = count(connections);
  limits.connectionsPerSecond = parser.value(connectionRate).toDouble();
  limits.connectionBurst = parser.value(connectionBurst).toDouble();
  limits.requestsPerSecond = parser.value(rate).toDouble();
  limits.requestBurst = parser.value(burst).toDouble();
  // The doubles are tested as !(x > 0) rather than x <= 0 because NaN fails every comparison: the
  // negated form refuses it, the plain one would let it through. The four durations share one
  // test, since if the shortest is above zero, so are the others.
  if (limits.largestFrame == 0 || limits.largestBody == 0 || limits.largestHead == 0 ||
      limits.connectionsPerAddress == 0 || !(limits.connectionsPerSecond > 0) ||
      !(limits.connectionBurst >= 1) || !(limits.requestsPerSecond > 0) ||
      !(limits.requestBurst >= 1) ||
      std::min({limits.tlsHandshakeTimeout, limits.requestTimeout, limits.idleTimeout,
                limits.socketIdleTimeout}) <= std::chrono::milliseconds(0)) {
    return fail("a limit must be a positive number (and a burst at least 1)");
  }
  // Built after app, which Qt's timers and sockets need for their events, and so destroyed before
  // it when main returns.
  vantry::RelayServer server(options);
  // Gives the port really bound, which differs from the requested one when that is 0.
  const quint16 bound = server.listen(QHostAddress::LocalHost, parser.value(port).toUShort(), tls);
  if (bound == 0) {
    return fail("could not listen on 127.0.0.1 at that port");
  }
  std::printf("listening on %u\n", static_cast<unsigned>(bound));
  // stdout is usually buffered in full when it goes to a pipe, and exec below does not return
  // while the relay runs, so without the flush a test waiting for this line could wait forever.
  std::fflush(stdout);
  return app.exec();
}
