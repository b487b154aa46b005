// A sandboxed program writes its own /.flatpak-info, and the filter reads it to name the
// program's application. The reader must never crash; an id it gives is one Flatpak could
// have made (letters, digits, '_', '-' and '.', in two parts or more,
// none empty), and it gives it again from
// a file that holds only its section and line.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/ProcessFacts/FlatpakInfo.hpp"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isIDCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto id = vantry::flatpakApplicationID(text);
  if (!id) {
    return 0;
  }
  require(!id->empty() && std::all_of(id->begin(), id->end(), isIDCharacter));
  require(id->size() <= 255 && id->find('.') != std::string::npos && id->front() != '.' &&
          id->back() != '.' && id->find("..") == std::string::npos);
  require(vantry::flatpakApplicationID("[Application]\nname=" + *id + "\n") == id);
  return 0;
}
