#pragma once

#include <memory>

#include "Platform/FilterHost/FilterProviderHost.hpp"
#include "Platform/ProcessFacts/ProcProcessInformation.hpp"
#include "VantryFilter/FilterDataProvider.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/Support/FakeRunningApplicationRegistry.hpp"

namespace vantry {

// The filter under a host that plays the system, with its store in a fresh directory and its
// lines going to a sink of the caller's kind.
template <class Sink>
struct ProviderUnderHost {
  TemporaryDirectory directory;
  std::shared_ptr<Sink> log = std::make_shared<Sink>();
  ProcProcessInformation processes;
  FakeRunningApplicationRegistry applications;
  UnsupportedCodeSigning codeSigning;
  FilterDataProvider provider{{processes, applications, codeSigning}, log};
  FilterProviderHost host{provider, directory.path(), log};
};

}  // namespace vantry
