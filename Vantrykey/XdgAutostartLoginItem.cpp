#include "Vantrykey/XdgAutostartLoginItem.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace vantry {
namespace {

constexpr auto entryName = "com.korvane.vantrykey.desktop";

// One argument of an Exec key: quoted, with the characters the quoting reserves escaped, field
// codes disarmed, then escaped once more as a desktop-entry string value. A path that holds
// quotes, "$" or backslashes then reaches the program as it is instead of being interpreted.
QString execArgument(const QString& argument) {
  QString quoted = "\"";
  for (const QChar c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c == '%' ? QStringLiteral("%%") : QString(c);
  }
  quoted += '"';

  QString value;
  for (const QChar c : quoted) {
    switch (c.unicode()) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// Whether the entry's own group sets Hidden to true, as the session's start-up settings do to
// switch an entry off.
bool isHidden(QFile& entry) {
  QTextStream lines(&entry);
  bool inMainGroup = false;
  while (!lines.atEnd()) {
    const QString line = lines.readLine().trimmed();
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
    } else if (inMainGroup && line.section('=', 0, 0).trimmed() == "Hidden") {
      return line.section('=', 1).trimmed() == "true";
    }
  }
  return false;
}

}  // namespace

QString XdgAutostartLoginItem::defaultDirectory() {
  const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The base directory specification ignores relative paths here.
  const QString base =
      QDir::isAbsolutePath(configHome) ? configHome : QDir::homePath() + "/.config";
  return base + "/autostart";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(QString programPath, QString directory)
    : programPath_(std::move(programPath)), directory_(std::move(directory)) {}

QString XdgAutostartLoginItem::entryPath() const { return directory_ + "/" + entryName; }

LoginItemService::Status XdgAutostartLoginItem::status() const {
  if (!QFileInfo(programPath_).isExecutable()) {
    return Status::notFound;
  }
  QFile entry(entryPath());
  if (!entry.open(QIODevice::ReadOnly | QIODevice::Text)) {
    return Status::notRegistered;
  }
  return isHidden(entry) ? Status::requiresApproval : Status::enabled;
}

std::optional<PlatformError> XdgAutostartLoginItem::registerApplication() {
  if (!QDir().mkpath(directory_)) {
    return PlatformError{"Could not create the folder " + directory_.toStdString() + ".", 1};
  }
  QSaveFile entry(entryPath());
  if (!entry.open(QIODevice::WriteOnly | QIODevice::Text)) {
    return PlatformError{entry.errorString().toStdString(), entry.error()};
  }
  QTextStream out(&entry);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Vantrykey\n"
      << "Exec=" << execArgument(programPath_) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  out.flush();
  if (!entry.commit()) {
    return PlatformError{entry.errorString().toStdString(), entry.error()};
  }
  return std::nullopt;
}

}  // namespace vantry
