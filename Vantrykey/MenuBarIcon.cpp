/*
 * Reduces the model's stored state to one locked flag and signals only when it flips, so other
 * stored changes leave the icon alone.
 */
#include "Vantrykey/MenuBarIcon.hpp"

namespace vantry {

MenuBarIcon::MenuBarIcon(VantryModel& model, QObject* parent) : QObject(parent), model_(model) {
  connect(&model_, &VantryModel::storedChanged, this, &MenuBarIcon::refresh);
  // The signal tells only of later changes, so the current state is read here.
  refresh();
}

bool MenuBarIcon::showsLocked(const StoredState& stored) {
  const StoredState::Present* present = stored.present();
  return present != nullptr && present->state.lock().isLocked();
}

void MenuBarIcon::refresh() {
  const bool locked = showsLocked(model_.stored());
  if (locked != locked_) {
    locked_ = locked;
    emit changed();
  }
}

}  // namespace vantry
