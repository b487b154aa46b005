/*
 * Passes on Qt's changes of reachability; the state at the start is not reported, and the returned
 * Observation holds the function that disconnects the handler.
 */
#include "Vantrykey/QtNetworkPathMonitor.hpp"

#include <QNetworkInformation>
#include <QObject>

namespace vantry {

Observation QtNetworkPathMonitor::start(std::function<void(bool isSatisfied)> pathUpdateHandler) {
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return {};
  }
  auto* information = QNetworkInformation::instance();
  const auto connection = QObject::connect(
      information, &QNetworkInformation::reachabilityChanged, information,
      [handler = std::move(pathUpdateHandler)](QNetworkInformation::Reachability reachability) {
        // Local, site-wide, unknown and disconnected reachability all count as not satisfied.
        handler(reachability == QNetworkInformation::Reachability::Online);
      });
  return Observation([connection] { QObject::disconnect(connection); });
}

}  // namespace vantry
