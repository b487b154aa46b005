/*
 * Builds analytics requests as JSON and hands them to the transport. An event starts from the
 * client's own facts, takes the caller's properties over them and passes the hooks; what they
 * leave is wrapped with the project key, identity and time, then sent. The constructor may already
 * send a feature-flag request, straight to the transport, and an opening event, through the hooks.
 */
#include "Platform/Analytics/AnalyticsClient.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <chrono>
#include <ctime>

namespace vantry {

namespace {

std::string randomUUID() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

std::string trimmedBase(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// UTC, to the millisecond: the local time zone is nobody else's business.
std::string timestampNow() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  // Rounded down from the same reading that gives the milliseconds, so the two parts agree: 12.007
  // s gives second 12 and, padded to three digits, .007.
  const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc,
                     (now.time_since_epoch() % std::chrono::seconds(1)).count());
}

}  // namespace

AnalyticsConfiguration AnalyticsConfiguration::make(std::string projectKey, std::string host) {
  AnalyticsConfiguration configuration;
  configuration.projectKey = std::move(projectKey);
  configuration.host = std::move(host);
  return configuration;
}

// transport_ is built from configuration_, not from the moved-from parameter, so configuration_
// must stay declared before it.
AnalyticsClient::AnalyticsClient(AnalyticsConfiguration configuration)
    : configuration_(std::move(configuration)),
      distinctID_(randomUUID()),
      sessionID_(randomUUID()),
      transport_(configuration_.transport) {
  if (configuration_.preloadFeatureFlags) {
    nlohmann::json body{{"api_key", configuration_.projectKey}, {"distinct_id", distinctID_}};
    transport_.send({trimmedBase(configuration_.host) + "/decide/?v=3",
                     {},
                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  }
  if (configuration_.captureApplicationLifecycleEvents) {
    capture("Application Opened", nlohmann::json::object());
  }
}

nlohmann::json AnalyticsClient::ownProperties() const {
  utsname system{};
  uname(&system);
  nlohmann::json own{
      {"$os", system.sysname},
      {"$os_name", system.sysname},
      {"$os_version", system.release},
      {"$app_version", configuration_.appVersion},
      {"$app_build", configuration_.appBuild},
      {"$lib", libraryName},
      {"$lib_version", libraryVersion},
      {"$device_type", "Desktop"},
      {"$process_person_profile",
       configuration_.personProfiles != AnalyticsConfiguration::PersonProfiles::never},
      {"$session_id", sessionID_},
  };
  if (configuration_.setDefaultPersonProperties) {
    own["$set"] = {{"$os", system.sysname},
                   {"$os_version", system.release},
                   {"$app_version", configuration_.appVersion}};
  }
  if (configuration_.disableGeoIP) own["$geoip_disable"] = true;
  return own;
}

void AnalyticsClient::capture(std::string_view event, const nlohmann::json& properties) {
  AnalyticsEvent outgoing{std::string(event), ownProperties()};
  if (properties.is_object()) {
    // The caller wins over the client's own facts. Values are replaced whole, so a caller's "$set"
    // displaces the default person properties instead of merging with them.
    for (const auto& [key, value] : properties.items()) outgoing.properties[key] = value;
  }
  // Hooks run in order on the caller's thread, each on the result of the one before; the first to
  // return nothing ends the capture before anything is sent.
  for (const auto& hook : configuration_.beforeSend) {
    auto kept = hook(std::move(outgoing));
    if (!kept) return;
    outgoing = std::move(*kept);
  }
  // Put together after the hooks, which therefore neither see nor change the key, identity or
  // time.
  nlohmann::json body{
      {"api_key", configuration_.projectKey},
      {"event", outgoing.event},
      {"distinct_id", distinctID_},
      {"properties", outgoing.properties},
      {"timestamp", timestampNow()},
      // The same in every copy of the request, so the service can keep only one.
      {"uuid", randomUUID()},
  };
  // Bytes that are not valid UTF-8 become replacement characters; with its default handler dump
  // would throw.
  transport_.send({trimmedBase(configuration_.host) + "/capture/",
                   {},
                   body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

}  // namespace vantry
