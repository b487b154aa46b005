// The filter names a program's application by the systemd unit its cgroup lies in, and a user
// names the cgroups under their own session as they like; it finds the cgroup tree in the mount
// table. These readers must never crash; a name they give is one they give again from the
// unit that it names.
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/ProcessFacts/CgroupTree.hpp"
#include "Platform/ProcessFacts/DesktopApplicationUnit.hpp"
#include "Platform/ProcessFacts/SnapApplicationUnit.hpp"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A unit name's form of an application id: its dashes escaped, as systemd does.
std::string escapedDashes(std::string_view id) {
  std::string escaped;
  for (const char c : id) {
    escaped += c == '-' ? std::string("\\x2d") : std::string(1, c);
  }
  return escaped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view unit(reinterpret_cast<const char*>(data), size);
  if (const auto snap = vantry::snapApplicationName(unit)) {
    require(!snap->empty() && snap->find('.') == std::string::npos);
    require(vantry::snapApplicationName("snap." + *snap + ".app-1.scope") == snap);
  }
  if (const auto id = vantry::desktopApplicationID(unit)) {
    require(!id->empty());
    require(vantry::desktopApplicationID("app-gnome-" + escapedDashes(*id) + "-1.scope") == id);
    // A service's name ends at its first '@', so an id with one has no service form.
    require(id->find('@') != std::string::npos ||
            vantry::desktopApplicationID("app-" + escapedDashes(*id) + "@1.service") == id);
  }
  if (const auto mount = vantry::unifiedCgroupMount(unit)) {
    require(!mount->empty() && unit.find(*mount) != std::string_view::npos);
  }
  return 0;
}
