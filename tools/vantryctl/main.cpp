/*
 * Runs vantryctl on the standard streams, with the default store directory and the arguments after
 * the program name, and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "tools/vantryctl/VantryCtl.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return static_cast<int>(vantry::runVantryCtl(
      arguments, vantry::DoctorSystem::thisMachine(vantry::ConfigurationFile::defaultDirectory()),
      std::cin, std::cout, std::cerr));
}
