// Sends one raw request to the store service and prints its answer, as any local program can.
// Usage: StoreRequest <socket> <JSON request>. Exits 0 with the answer's JSON on standard output,
// 1 with the error on standard error.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "VantryStore/StoreConnection.hpp"

int main(int argc, char** argv) {
  using namespace vantry;
  if (argc != 3) {
    std::fprintf(stderr, "usage: StoreRequest <socket> <JSON request>\n");
    return 2;
  }
  auto connection = StoreConnection::open(argv[1]);
  if (auto* error = std::get_if<FilterError>(&connection)) {
    std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
    return 1;
  }
  auto answer = std::get<StoreConnection>(connection).request(nlohmann::json::parse(argv[2]));
  if (auto* error = std::get_if<FilterError>(&answer)) {
    std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
    return 1;
  }
  std::printf("%s\n", std::get<nlohmann::json>(answer).dump().c_str());
  return 0;
}
