/*
 * Mirrors the link's pairing session as a phase and a code text. Opening the window or a stored
 * change may start a session through keepSession(), and the link's pairingChanged signal brings
 * the result back through refresh().
 */
#include "Vantrykey/PairingPresenter.hpp"

#include <variant>

namespace vantry {

PairingPresenter::PairingPresenter(RelayLink& link, VantryModel& model, QObject* parent)
    : QObject(parent), link_(link) {
  connect(&link_, &RelayLink::pairingChanged, this, &PairingPresenter::refresh);
  // The refusal follows the stored lock.
  connect(&model, &VantryModel::storedChanged, this, &PairingPresenter::keepSession);
  refresh();
}

void PairingPresenter::open() {
  isOpen_ = true;
  keepSession();
}

void PairingPresenter::close() {
  // Cleared before the session ends, so a stored change arriving meanwhile cannot start another.
  isOpen_ = false;
  link_.endPairing();
}

void PairingPresenter::keepSession() {
  // An existing session is kept, even a paired one, so stored changes do not replace the code on
  // show.
  if (isOpen_ && !link_.pairing()) {
    link_.beginPairing();  // refused while pairing is
  }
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
  // Having no session reads as refused, whether or not the window is open.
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
