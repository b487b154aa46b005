/*
 * A value made of one of five cases and a text. The constructor that takes a case is private, so a
 * new status comes from the default constructor or a named factory, and only failed accepts a
 * text. Equality compares both parts: two failures with different messages are different statuses.
 */
#pragma once

#include <QMetaType>
#include <string>

namespace vantry {

// How far the activation of the filter extension has come.
class ActivationStatus {
 public:
  enum class Case { failed, pending, needsApproval, activated, needsReboot };

  ActivationStatus() = default;  // pending
  static ActivationStatus failed(std::string message) {
    return ActivationStatus(Case::failed, std::move(message));
  }
  static ActivationStatus pending() { return ActivationStatus(Case::pending); }
  static ActivationStatus needsApproval() { return ActivationStatus(Case::needsApproval); }
  static ActivationStatus activated() { return ActivationStatus(Case::activated); }
  static ActivationStatus needsReboot() { return ActivationStatus(Case::needsReboot); }

  Case which() const { return case_; }
  // The message for the user; empty unless failed.
  const std::string& message() const { return message_; }

  bool operator==(const ActivationStatus&) const = default;

 private:
  explicit ActivationStatus(Case c, std::string message = {})
      : case_(c), message_(std::move(message)) {}

  Case case_ = Case::pending;
  std::string message_;
};

}  // namespace vantry

// Lets a QVariant hold a status; the macro specializes a Qt template, so it stands outside the
// namespace.
Q_DECLARE_METATYPE(vantry::ActivationStatus)
