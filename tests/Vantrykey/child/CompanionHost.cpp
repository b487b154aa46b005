// An application that only runs the filter as its companion child: `CompanionHost PROGRAM ARGS...`
// prints every answer of the activation on a line of its own and runs until it is killed.
#include <QCoreApplication>
#include <cstdio>

#include "Vantrykey/Activation/ChildProcessActivation.hpp"

namespace {

class PrintingDelegate final : public vantry::SystemExtensionRequestDelegate {
 public:
  ReplacementAction actionForReplacingExtension(const vantry::SystemExtensionProperties&,
                                                const vantry::SystemExtensionProperties&) override {
    say("replace");
    return ReplacementAction::replace;
  }
  void requestNeedsUserApproval() override { say("approval"); }
  void requestDidFinish(std::int64_t result) override { say("finished " + std::to_string(result)); }
  void requestDidFail(const vantry::PlatformError& error) override {
    say("failed " + error.localizedDescription);
  }

 private:
  static void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments = app.arguments();
  if (arguments.size() < 2) {
    std::fprintf(stderr, "usage: CompanionHost PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  arguments.removeFirst();
  const QString program = arguments.takeFirst();
  vantry::ChildProcessActivation manager("1.0", "CompanionHost", program, arguments);
  const auto delegate = std::make_shared<PrintingDelegate>();
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  return QCoreApplication::exec();
}
