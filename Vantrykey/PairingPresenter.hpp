#pragma once

#include <QObject>
#include <QString>

#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "Vantrykey/VantryModel.hpp"

namespace vantry {

// What the pairing window shows, from the relay link's pairing session: the hint when no session
// could be started, the code while the phone has not paired, the success once it has. While the
// window is open it keeps a session open whenever pairing is allowed, so an unlock that lifts the
// refusal brings up a fresh code.
class PairingPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phaseName READ phaseName NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
  Q_PROPERTY(bool glows READ glows NOTIFY changed)

 public:
  enum class Phase { refused, waiting, paired };

  PairingPresenter(RelayLink& link, VantryModel& model, QObject* parent = nullptr);

  // The window opened: a session starts now, or once pairing is allowed.
  void open();
  // The window closed: the session ends.
  void close();
  bool isOpen() const { return isOpen_; }

  Phase phase() const { return phase_; }
  // "refused", "waiting" or "paired", for the view.
  QString phaseName() const;
  // The pairing URL the QR code carries; empty unless waiting.
  QString codeText() const { return codeText_; }
  bool glows() const { return phase_ == Phase::paired; }

 signals:
  void changed();

 private:
  void refresh();
  // Starts a session for the open window where none is.
  void keepSession();

  RelayLink& link_;
  bool isOpen_ = false;
  Phase phase_ = Phase::refused;
  QString codeText_;
};

}  // namespace vantry
