#include "Vantrykey/PairingPresenter.hpp"

#include <variant>

namespace vantry {

PairingPresenter::PairingPresenter(RelayLink& link, QObject* parent)
    : QObject(parent), link_(link) {
  connect(&link_, &RelayLink::pairingChanged, this, &PairingPresenter::refresh);
  refresh();
}

QString PairingPresenter::phaseName() const {
  switch (phase_) {
    case Phase::refused:
      return "refused";
    case Phase::waiting:
      return "waiting";
    case Phase::paired:
      return "paired";
  }
  return {};
}

void PairingPresenter::refresh() {
  Phase phase = Phase::refused;
  QString codeText;
  if (const auto& pairing = link_.pairing()) {
    if (const auto* waiting = std::get_if<PairingSession::Waiting>(&pairing->state())) {
      phase = Phase::waiting;
      codeText = QString::fromStdString(waiting->code.string());
    } else {
      phase = Phase::paired;
    }
  }
  if (phase != phase_ || codeText != codeText_) {
    phase_ = phase;
    codeText_ = codeText;
    emit changed();
  }
}

}  // namespace vantry
