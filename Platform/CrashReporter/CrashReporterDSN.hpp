#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// Where a crash-reporting project's address (https://<public key>@<host>[:port]/<project>)
// sends its reports, and the key that authenticates them.
struct CrashReporterDSN {
  std::string publicKey;
  std::string storeURL;  // https://<host>[:port]/api/<project>/store/

  // Nothing for an address that is not https or lacks its key, host or project.
  static std::optional<CrashReporterDSN> parse(std::string_view dsn);
};

}  // namespace vantry
