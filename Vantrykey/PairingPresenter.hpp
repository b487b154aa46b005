#pragma once

#include <QObject>
#include <QString>

#include "Vantrykey/RelayLink.hpp"

namespace vantry {

// What the pairing window shows, from the relay link's pairing session: the hint when no session
// could be started, the code while the phone has not paired, the success once it has.
class PairingPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phaseName READ phaseName NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
  Q_PROPERTY(bool glows READ glows NOTIFY changed)

 public:
  enum class Phase { refused, waiting, paired };

  explicit PairingPresenter(RelayLink& link, QObject* parent = nullptr);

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

  RelayLink& link_;
  Phase phase_ = Phase::refused;
  QString codeText_;
};

}  // namespace vantry
