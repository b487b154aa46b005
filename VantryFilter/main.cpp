#include "Platform/FilterHost/SystemExtension.hpp"
#include "Platform/ProcessFacts/DesktopApplicationRegistry.hpp"
#include "Platform/ProcessFacts/ProcProcessInformation.hpp"
#include "VantryFilter/FilterDataProvider.hpp"

int main() {
  const vantry::ProcProcessInformation processes;
  const vantry::DesktopApplicationRegistry applications;
  const vantry::UnsupportedCodeSigning codeSigning;
  vantry::FilterDataProvider provider({processes, applications, codeSigning});
  return vantry::runAsSystemExtension(provider);
}
