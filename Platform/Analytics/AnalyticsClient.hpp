#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Transport/HttpsTransport.hpp"

namespace vantry {

// An event on its way to the analytics service; properties is a JSON object.
struct AnalyticsEvent {
  std::string event;
  nlohmann::json properties = nlohmann::json::object();
  bool operator==(const AnalyticsEvent&) const = default;
};

// Sees every outgoing event, the client's own included; gives it back (changed or not), or
// nothing to drop it.
using AnalyticsBeforeSend = std::function<std::optional<AnalyticsEvent>(AnalyticsEvent)>;

struct AnalyticsConfiguration {
  enum class PersonProfiles { never, always, identifiedOnly };

  // The defaults are the client's own, the ones a caller turns off.
  static AnalyticsConfiguration make(std::string projectKey, std::string host);

  std::string projectKey;
  std::string host;  // base address; events go to <host>/capture/

  // Asks the service for feature flags at setup, and would report their use as events.
  bool preloadFeatureFlags = true;
  bool sendFeatureFlagEvent = true;
  // "Application Opened" at setup.
  bool captureApplicationLifecycleEvents = true;
  // Every event records whether it may create a person profile.
  PersonProfiles personProfiles = PersonProfiles::identifiedOnly;
  // Every event carries the device facts as person properties ("$set").
  bool setDefaultPersonProperties = true;
  // Every event asks the service not to look its sender's address up ("$geoip_disable").
  bool disableGeoIP = false;
  // Facilities of the service's other clients that this one has no counterpart for here (no
  // screens, no method swizzling, no push notifications, no exception hooks); stating them keeps
  // a configuration complete, and this client never turns any of them on.
  bool captureScreenViews = true;
  bool enableSwizzling = true;
  bool captureExceptions = false;
  bool capturePushNotificationSubscriptions = true;
  bool captureOpenedPushNotifications = true;

  std::vector<AnalyticsBeforeSend> beforeSend;

  std::string appVersion;  // "$app_version"
  std::string appBuild;    // "$app_build"
  HttpsTransportSettings transport;
};

// A product-analytics client: adds its own facts to each event, runs the before-send hooks, and
// sends what passes them in the background.
class AnalyticsClient {
 public:
  explicit AnalyticsClient(AnalyticsConfiguration configuration);

  // Never blocks on the network and never fails; a dropped event leaves no trace.
  void capture(std::string_view event, const nlohmann::json& properties);

  HttpsTransport& transport() { return transport_; }

  static constexpr std::string_view libraryName = "vantry-analytics";
  static constexpr std::string_view libraryVersion = "0.1.0";

 private:
  nlohmann::json ownProperties() const;

  const AnalyticsConfiguration configuration_;
  const std::string distinctID_;  // anonymous, one per client
  const std::string sessionID_;
  HttpsTransport transport_;
};

}  // namespace vantry
