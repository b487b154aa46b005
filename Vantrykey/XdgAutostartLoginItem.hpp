#pragma once

#include <QString>

#include "Vantrykey/LoginItemService.hpp"

namespace vantry {

// The login item as a desktop entry in the user's XDG autostart directory. The entry's presence
// and its Hidden key give the status: no entry is not registered; an entry hidden by the user's
// session settings waits for the user; any other entry is enabled; and without the program to
// start there is nothing to register.
class XdgAutostartLoginItem final : public LoginItemService {
 public:
  // $XDG_CONFIG_HOME/autostart when that is an absolute path, else ~/.config/autostart.
  static QString defaultDirectory();

  explicit XdgAutostartLoginItem(QString programPath, QString directory = defaultDirectory());

  Status status() const override;
  std::optional<PlatformError> registerApplication() override;

  QString entryPath() const;

 private:
  QString programPath_;
  QString directory_;
};

}  // namespace vantry
