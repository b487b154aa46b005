#pragma once

#include <QObject>

#include "Vantrykey/Clock.hpp"

namespace vantry {

// The clock of the views' timed steps, handed to QML; tests give a virtual one.
class ViewClock final : public QObject {
  Q_OBJECT

 public:
  explicit ViewClock(Clock& clock, QObject* parent = nullptr);
  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
};

}  // namespace vantry
