#pragma once

#include <filesystem>
#include <memory>

#include "Platform/Log/Logger.hpp"
#include "VantryStore/PhoneKeyStore.hpp"

namespace vantry {

// The phone's key as the store service keeps it, beside the state, out of the user's reach: a
// new pairing while locked and an unpairing without the phone's signature are refused there,
// whatever the application asks. Each call waits for the service's answer (a local socket, so
// a short wait); failures and refusals are logged (category "relay").
class ServicePhoneKeyStore final : public PhoneKeyStore {
 public:
  explicit ServicePhoneKeyStore(std::filesystem::path socket,
                                std::shared_ptr<LogSink> logSink = systemLogSink());

  Pairing load() override;
  bool store(const MacID& mac, const Bytes& phoneKey) override;
  bool forget(const SignedChange& unpair) override;

 private:
  bool change(const nlohmann::json& request);

  std::filesystem::path socket_;
  Logger logger_;
};

}  // namespace vantry
