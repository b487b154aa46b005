/*
 * Carries out the vantryctl commands: it matches the argument list to a command, reads the
 * filter's configuration, and prints answers on one stream and complaints on another. The source
 * of the configuration is chosen once, when the command object is built: the store service if it
 * answers on its socket, else the store directory. The commands then share the same reading and
 * naming helpers and need not know which it was. A helper that fails has already printed why, so
 * its caller only returns a status.
 */
#include "tools/vantryctl/VantryCtl.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/ClientHello.hpp"
#include "VantryCore/ConnectTarget.hpp"
#include "VantryCore/FlowDecision.hpp"
#include "VantryCore/StateRecord.hpp"
#include "VantryStore/ServiceConfigurationStore.hpp"
#include "VantryStore/StoreConnection.hpp"
#include "tools/vantryctl/Doctor.hpp"
#include "tools/vantryctl/FlowSourceCheck.hpp"
#include "tools/vantryctl/ServiceStore.hpp"

namespace vantry {

namespace {

// Matches FIRST8 in the usage text; the two have to change together.
constexpr std::size_t challengePrefixLength = 8;
constexpr std::uint16_t defaultJudgePort = 443;

std::string_view boolText(bool value) { return value ? "true" : "false"; }

std::string_view enforcementName(Enforcement enforcement) {
  switch (enforcement) {
    case Enforcement::watch:
      return "watch";
    case Enforcement::dropIfGUI:
      return "dropIfGUI";
    case Enforcement::drop:
      return "drop";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so that a compiler
  // can warn when a new enumerator is left out.
  return "drop";
}

// Builds the middle of the "state=stored" line as space-separated name=value pairs. A dash stands
// for an absent time or challenge and for an empty blocklist, so no field is ever left blank for a
// script that splits the line. Domains are joined by commas without spaces for the same reason,
// and come sorted, so the same list prints the same way.
std::string stateLine(const VantryState& state) {
  const auto& lock = state.lock();
  std::string blocked;
  for (const auto& domain : state.blocklist().sorted()) {
    // The separator goes before each domain but the first, which is the one added while the text
    // is still empty.
    blocked += blocked.empty() ? "" : ",";
    blocked += domain.name();
  }
  return fmt::format(
      "locked={} since={} challenge={} agents={} blocked={}", boolText(lock.isLocked()),
      lock.since() ? fmt::format("{}", *lock.since()) : "-",
      lock.challenge() ? lock.challenge()->base64URL().substr(0, challengePrefixLength) : "-",
      boolText(state.blocksAgents()), blocked.empty() ? "-" : blocked);
}

// Tests the step's alternatives one by one; what none of them matches prints as "allow". A new
// kind of step needs its own branch here, or it would be shown as allowed.
std::string stepLine(const FlowStep& step) {
  if (const auto* peek = std::get_if<FlowStep::PeekHello>(&step.value)) {
    return fmt::format("peekHello bytes={}", peek->totalBytes);
  }
  if (const auto* enforce = std::get_if<FlowStep::Enforce>(&step.value)) {
    return fmt::format("enforce={} {}", enforcementName(enforce->enforcement),
                       enforce->subject.description());
  }
  if (std::holds_alternative<FlowStep::PeekInitial>(step.value)) {
    return "peekInitial";
  }
  return "allow";
}

// One run of the command line. It keeps references to the machine description and the streams, so
// these must outlive it; runVantryCtl builds it as a temporary and uses it within one expression.
class Ctl {
 public:
  Ctl(const DoctorSystem& machine, std::istream& in, std::ostream& out, std::ostream& err)
      : machine_(machine), file_(machine.storeDirectory), in_(in), out_(out), err_(err) {
    // An empty socket path is not asked at all. Otherwise the service is used only if it is
    // serving now; when it is not, service_ stays empty and every command falls back to the
    // directory.
    if (!machine.storeSocket.empty() && ServiceConfigurationStore::isServing(machine.storeSocket)) {
      service_ = machine.storeSocket;
    }
  }

  // Matches on the exact number of arguments wherever a command takes a fixed number, so "state
  // extra" or "filter maybe" falls through to the bad arguments message. The commands judge and
  // doctor take options, so they get the remaining arguments without their own name and check them
  // themselves.
  CtlStatus run(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
      out_ << vantryCtlUsage();
      return CtlStatus::success;
    }
    if (arguments.size() == 1 && arguments[0] == "state") {
      return state();
    }
    if (!arguments.empty() && arguments[0] == "judge") {
      return judge(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
    if (arguments.size() == 2 && arguments[0] == "sni") {
      return sni(arguments[1]);
    }
    if (arguments.size() == 2 && arguments[0] == "filter" &&
        (arguments[1] == "on" || arguments[1] == "off")) {
      return filter(arguments[1] == "on");
    }
    if (!arguments.empty() && arguments[0] == "doctor") {
      return doctor(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
    return badArguments();
  }

 private:
  CtlStatus badArguments() {
    err_ << "vantryctl: bad arguments; see vantryctl --help\n";
    return CtlStatus::badArguments;
  }

  // An answer of the store service, or none after saying why there is none.
  std::optional<nlohmann::json> askService(const nlohmann::json& request) {
    // Dereferences service_, so this may be called only where the service was found.
    auto answer = askStoreService(*service_, request);
    if (const auto* error = std::get_if<FilterError>(&answer)) {
      err_ << fmt::format("vantryctl: {}\n", error->localizedDescription);
      return std::nullopt;
    }
    return std::get<nlohmann::json>(std::move(answer));
  }

  // Reads the configuration from wherever this run's store is. Both sources give a configuration
  // or a FilterError, so one error path serves them. Nothing means the message is already on the
  // error stream.
  std::optional<StoredFilterConfiguration> stored() {
    auto reading = service_ ? loadFromStoreService(*service_) : file_.read();
    if (const auto* error = std::get_if<FilterError>(&reading)) {
      err_ << fmt::format("vantryctl: cannot read the store: {}\n", error->localizedDescription);
      return std::nullopt;
    }
    return std::get<StoredFilterConfiguration>(std::move(reading));
  }

  // The store directory as an absolute path, so that a relative VANTRY_STORE_DIR is named too;
  // the service's socket where the system service keeps the store.
  std::string storeName() const {
    if (service_) {
      return service_->string();
    }
    std::error_code error;
    // If the path cannot be made absolute, it is named as it was given.
    const auto absolute = std::filesystem::absolute(file_.directory(), error);
    return (error ? file_.directory() : absolute).string();
  }

  // A store never written reads as a filter never set up. That is also what a run with another
  // HOME or under sudo finds, so this says so, naming the directory read, and gives whether it
  // did.
  bool noteIfMissing() {
    if (service_) {
      return false;  // the service always holds a configuration, set up or not
    }
    std::error_code error;
    if (std::filesystem::exists(file_.path(), error)) {
      return false;
    }
    err_ << fmt::format(
        "vantryctl: no filter configuration in {}. Vantrykey keeps it in the state directory of "
        "the user who runs it; set VANTRY_STORE_DIR to read another.\n",
        storeName());
    return true;
  }

  // The lock state lives in the provider's vendor configuration. A filter never set up has no
  // provider, and is passed on as nothing, not as an error.
  static StateRecord::Reading recordOf(const StoredFilterConfiguration& configuration) {
    return StateRecord::read(configuration.providerConfiguration
                                 ? configuration.providerConfiguration->vendorConfiguration
                                 : std::nullopt);
  }

  CtlStatus state() {
    const auto configuration = stored();
    if (!configuration) {
      return CtlStatus::storeUnreadable;
    }
    // Only a note: the answer still follows on the output stream, so a script that reads it gets
    // its line either way.
    noteIfMissing();
    const auto record = recordOf(*configuration);
    // Looked up on the live machine, not in the store: the stored switch may be on while no flow
    // source runs, and the line shows both.
    const auto source = FlowSourceFacts::of(machine_).kind();
    // Shared by all three forms of the answer. The store's name and the meaning are quoted because
    // they can contain spaces.
    const auto tail = fmt::format("enabled={} store=\"{}\" flows={} covers=\"{}\"",
                                  boolText(configuration->isEnabled), storeName(),
                                  flowSourceName(source), flowSourceMeaning(source));
    if (const auto* valid = record.validState()) {
      out_ << fmt::format("state=stored {} {}\n", stateLine(*valid), tail);
    } else if (const auto* corruption = record.corruption()) {
      out_ << fmt::format("state=corrupt corruption=\"{}\" {}\n", corruption->description(), tail);
    } else {
      out_ << fmt::format("state=absent {}\n", tail);
    }
    return CtlStatus::success;
  }

  // Says what the filter would do with a new flow to a host under the stored state, without
  // opening a connection. The host comes first and the options may follow in any order; if one is
  // repeated, the last wins. All arguments are checked before the store is read, so a typing error
  // is reported as such even where the store cannot be read.
  CtlStatus judge(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
      return badArguments();
    }
    Transport transport = Transport::tcp;
    std::uint16_t port = defaultJudgePort;
    for (std::size_t at = 1; at < arguments.size(); ++at) {
      if (arguments[at] == "--udp") {
        // The port check looks one argument ahead, so "--port" as the last word is refused instead
        // of read past the end.
        transport = Transport::udp;
      } else if (arguments[at] == "--port" && at + 1 < arguments.size() &&
                 portNumber(arguments[at + 1])) {
        // Steps over the number as well: in "HOST --port 8443" the option is at 1, the number at
        // 2, and the loop goes on at 3.
        port = *portNumber(arguments[++at]);
      } else {
        return badArguments();
      }
    }
    // As the proxy describes a flow: an address is no host name.
    const auto target = ConnectTarget::fromHost(arguments[0], port);
    if (!target) {
      return badArguments();
    }
    const auto configuration = stored();
    if (!configuration) {
      return CtlStatus::storeUnreadable;
    }
    noteIfMissing();
    const auto record = recordOf(*configuration);
    // The view points into target, which has to stay alive until newFlow has returned.
    const std::optional<std::string_view> host =
        target->isName() ? std::optional<std::string_view>(target->host) : std::nullopt;
    out_ << stepLine(FlowStep::newFlow(host, transport, port, record.state())) << "\n";
    return CtlStatus::success;
  }

  CtlStatus sni(const std::string& path) {
    std::ifstream file;
    // With "-" the file object stays unopened and the bytes come from the stream given to the run.
    if (path != "-") {
      file.open(path, std::ios::binary);
      if (!file) {
        err_ << fmt::format("vantryctl: cannot read {}\n", path);
        return CtlStatus::storeUnreadable;
      }
    }
    std::istream& source = path == "-" ? in_ : file;
    // The stream-buffer iterators take every byte as it is, where formatted reading would skip
    // whitespace and damage the capture. The extra parentheses around the first argument keep the
    // line from being parsed as a function declaration.
    const Bytes hello((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    out_ << serverName(std::span<const std::uint8_t>(hello)).description() << "\n";
    return CtlStatus::success;
  }

  // Where the service runs it owns the store, so the change is asked of it and the file is left
  // alone. Otherwise the configuration is read, changed and written back.
  CtlStatus filter(bool enabled) {
    if (service_) {
      return filterThroughService(enabled);
    }
    auto configuration = stored();
    if (!configuration) {
      return CtlStatus::storeUnreadable;
    }
    // Writing a store nobody reads would switch nothing while saying it did.
    if (noteIfMissing()) {
      return CtlStatus::storeUnreadable;
    }
    // Only the switch changes; the rest of the configuration read above is written back with it,
    // so the lock state and blocklist stay.
    configuration->isEnabled = enabled;
    if (const auto error = file_.write(*configuration)) {
      err_ << fmt::format("vantryctl: cannot write the store: {}\n", error->localizedDescription);
      return CtlStatus::storeUnreadable;
    }
    out_ << fmt::format("filter enabled={}\n", boolText(enabled));
    return CtlStatus::success;
  }

  // The service decides who may: switching off is for root only, and it logs who did, with
  // the user who ran sudo.
  CtlStatus filterThroughService(bool enabled) {
    nlohmann::json request{{"request", "filter"}, {"enabled", enabled}};
    // sudo sets this variable to the user who called it. Without sudo the field is left out of the
    // request.
    if (const char* sudoUser = std::getenv("SUDO_USER")) {
      request["sudoUser"] = sudoUser;
    }
    // A refusal arrives here as an error too; askService has printed its text, and the success
    // line must not follow.
    if (!askService(request)) {
      return CtlStatus::storeUnreadable;
    }
    out_ << fmt::format("filter enabled={}\n", boolText(enabled));
    return CtlStatus::success;
  }

  // Runs the checks on a copy of the machine description, so that a port given here changes
  // neither the caller's object nor machine_.
  CtlStatus doctor(const std::vector<std::string>& arguments) {
    auto machine = machine_;
    bool json = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
      if (arguments[at] == "--json") {
        json = true;
      } else if (arguments[at] == "--proxy-port" && at + 1 < arguments.size() &&
                 portNumber(arguments[at + 1])) {
        // Set before the checks run, because they take the port from the machine description.
        machine.proxyPort = *portNumber(arguments[++at]);
      } else {
        return badArguments();
      }
    }
    const auto checks = doctorChecks(machine);
    out_ << (json ? checksJSON(checks) : checkLines(checks));
    // The report is printed in full in both cases; the status only lets a script learn of a failed
    // check without reading it.
    return anyFailed(checks) ? CtlStatus::checksFailed : CtlStatus::success;
  }

  const DoctorSystem& machine_;
  ConfigurationFile file_;
  std::optional<std::filesystem::path> service_;  // the store service's socket, where it serves
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

// The streams and the machine are passed in, so a caller can run a command on other input and
// collect the output without a process of its own.
CtlStatus runVantryCtl(const std::vector<std::string>& arguments, const DoctorSystem& machine,
                       std::istream& in, std::ostream& out, std::ostream& err) {
  return Ctl(machine, in, out, err).run(arguments);
}

const std::string& vantryCtlUsage() {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid. The text spells out the output formats that stateLine, stepLine and the commands
  // produce, and has to change with them.
  static const std::string usage =
      "usage: vantryctl state\n"
      "       vantryctl judge HOST [--udp] [--port N]\n"
      "       vantryctl sni FILE|-\n"
      "       vantryctl filter on|off\n"
      "       vantryctl doctor [--json] [--proxy-port N]\n"
      "\n"
      "Reads the filter's configuration from the system service's store on its socket\n"
      "$VANTRY_STORE_SOCKET (else /run/vantrykey/store.sock) where it runs, else from the\n"
      "store in $VANTRY_STORE_DIR (else $XDG_STATE_HOME/vantrykey, else\n"
      "~/.local/state/vantrykey). One line per answer:\n"
      "\n"
      "state\n"
      "  state=stored locked=BOOL since=SECONDS|- challenge=FIRST8|- agents=BOOL\n"
      "      blocked=DOMAIN,...|- TAIL  (one line; SECONDS since 2001-01-01)\n"
      "  state=corrupt corruption=\"TEXT\" TAIL  (the filter acts as locked)\n"
      "  state=absent TAIL       (no state stored: unlocked defaults)\n"
      "  TAIL is enabled=BOOL store=\"DIR\" flows=SOURCE covers=\"MEANING\". DIR is the store\n"
      "  directory read, or the service's socket. Where the directory holds no configuration at\n"
      "  all, state and judge also say so on standard error, and filter on|off refuses. SOURCE\n"
      "  is the active flow source, as doctor finds it: systemService or netfilter (every\n"
      "  program on this computer is filtered), proxy (only programs set to use the proxy are\n"
      "  filtered) or none (nothing is filtered).\n"
      "judge HOST [--udp] [--port N]   (TCP to port 443 unless told; an IP address names no host)\n"
      "  allow\n"
      "  peekHello bytes=N\n"
      "  enforce=watch|dropIfGUI|drop name=NAME from=host carrier=tcp|quic|other\n"
      "  enforce=dropIfGUI name=- from=quic\n"
      "sni FILE    (a captured ClientHello; - reads standard input)\n"
      "  serverName(NAME) | needMoreBytes(N) | noServerName | notTLS | malformed\n"
      "filter on|off\n"
      "  filter enabled=BOOL\n"
      "  With the system service, off needs an administrator (sudo vantryctl filter off),\n"
      "  which the service logs with the user who ran sudo; on needs root or the group\n"
      "  vantrykey.\n"
      "doctor [--json] [--proxy-port N]   (the proxy on port 1080 unless told)\n"
      "  What the filter covers on this machine, one line per check:\n"
      "  ok|warn|fail NAME: WHAT IT MEANS (fix: WHAT TO DO)\n"
      "  --json: {\"checks\":[{\"name\",\"level\",\"meaning\",\"fix\"}...],\"ok\":BOOL}\n"
      "\n"
      "Exit status: 0 answered, 2 bad arguments, 1 the store (or FILE) cannot be read or\n"
      "written, or filter on|off finds no configuration, or a doctor check failed.\n";
  return usage;
}

}  // namespace vantry
