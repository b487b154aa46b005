#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// An error that ends an update cycle: a domain, a code within it, and the error that caused it.
struct UpdateError {
  // The updater's own errors; their codes are listed in UpdaterErrorCode.
  static constexpr std::string_view updaterDomain = "vantry.updater";
  // Failures of the network transfer underneath a download.
  static constexpr std::string_view urlLoadingDomain = "vantry.url-loading";

  std::string domain;
  std::int64_t code = 0;
  std::shared_ptr<const UpdateError> underlying;
};

// The codes of the updater's own domain that the application tells apart.
namespace UpdaterErrorCode {
inline constexpr std::int64_t noUpdateAvailable = 1001;
inline constexpr std::int64_t runningFromDiskImage = 1003;
inline constexpr std::int64_t runningTranslocated = 1005;
inline constexpr std::int64_t releaseNotesEndedUnexpectedly = 1006;
inline constexpr std::int64_t noTemporaryDirectory = 2000;
inline constexpr std::int64_t downloadFailed = 2001;
inline constexpr std::int64_t installationCancelled = 4007;
inline constexpr std::int64_t installationAuthorisedLater = 4008;
}  // namespace UpdaterErrorCode

// What the updater asks of the application during a cycle; called on the main thread.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // A downloaded update would be installed when the application quits. installNow installs it
  // at once and relaunches; answering true leaves the moment to the application.
  virtual bool willInstallUpdateOnQuit(std::function<void()> installNow) = 0;
  // The cycle ended, with the error that ended it or none.
  virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
};

// The software-update facility: finds, downloads and installs new versions of the application.
class Updater {
 public:
  // Keeps an observation alive; dropping it ends the observation.
  using Observation = std::shared_ptr<void>;

  virtual ~Updater() = default;

  // The delegate must outlive the updater's use of it; none detaches.
  virtual void setDelegate(UpdaterDelegate* delegate) = 0;
  // Begins the updater's own schedule of checks.
  virtual void start() = 0;
  // Calls the handler at once with whether a user-initiated check is possible, then at every
  // change, on the main thread, until the observation is dropped.
  [[nodiscard]] virtual Observation observeCanCheckForUpdates(
      std::function<void(bool)> handler) = 0;
  // A check the user asked for, with the updater's own dialogs.
  virtual void checkForUpdates() = 0;
};

}  // namespace vantry
