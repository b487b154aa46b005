#pragma once

#include <QObject>
#include <QString>

#include "Vantrykey/VantryModel.hpp"

namespace vantry {

// The tray item's padlock: closed while the stored state is locked, open otherwise (also before
// the state is loaded, and when no filter configuration exists), with what screen readers say.
class MenuBarIcon final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QString accessibilityLabel READ accessibilityLabel NOTIFY changed)

 public:
  explicit MenuBarIcon(VantryModel& model, QObject* parent = nullptr);

  static bool showsLocked(const StoredState& stored);

  QString symbol() const { return locked_ ? "lock.fill" : "lock.open"; }
  QString accessibilityLabel() const {
    return locked_ ? "Vantrykey, locked" : "Vantrykey, unlocked";
  }
  bool isLocked() const { return locked_; }

 signals:
  void changed();

 private:
  void refresh();

  VantryModel& model_;
  bool locked_ = false;
};

}  // namespace vantry
