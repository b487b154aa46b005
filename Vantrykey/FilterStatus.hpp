#pragma once

#include <QMetaType>
#include <string>

#include "Vantrykey/Activation/ActivationStatus.hpp"
#include "Vantrykey/StoredState.hpp"

namespace vantry {

// What the menu bar and the panel say about the content filter.
class FilterStatus {
 public:
  enum class Case { failed, checking, needsApproval, needsReboot, off, on };

  FilterStatus() = default;  // checking
  static FilterStatus failed(std::string message) {
    return FilterStatus(Case::failed, std::move(message));
  }
  static FilterStatus checking() { return FilterStatus(Case::checking); }
  static FilterStatus needsApproval() { return FilterStatus(Case::needsApproval); }
  static FilterStatus needsReboot() { return FilterStatus(Case::needsReboot); }
  static FilterStatus off() { return FilterStatus(Case::off); }
  static FilterStatus on() { return FilterStatus(Case::on); }

  // The activation's trouble first; otherwise what the configuration says once it is read.
  static FilterStatus of(const ActivationStatus& activation, const StoredState& stored);

  Case which() const { return case_; }
  // The message for the user; empty unless failed.
  const std::string& message() const { return message_; }

  bool operator==(const FilterStatus&) const = default;

 private:
  explicit FilterStatus(Case c, std::string message = {})
      : case_(c), message_(std::move(message)) {}

  Case case_ = Case::checking;
  std::string message_;
};

}  // namespace vantry

Q_DECLARE_METATYPE(vantry::FilterStatus)
