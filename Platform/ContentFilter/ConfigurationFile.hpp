#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

// The property-list file that holds a filter's configuration in a store directory, shared by
// every process that uses the store.
//
// A write replaces the file whole: the new text goes to a temporary file in the same directory,
// which is flushed to disk and then renamed over the old one, and the directory is flushed too.
// A crash at any moment leaves the old file or the new one; of two processes writing at once,
// the later rename wins whole.
class ConfigurationFile {
 public:
  static constexpr const char* fileName = "filter-configuration.plist";

  static constexpr const char* subsystem = "com.korvane.vantrykey";

  explicit ConfigurationFile(std::filesystem::path directory,
                             std::shared_ptr<LogSink> logSink = systemLogSink())
      : ConfigurationFile(std::move(directory), fileName, std::move(logSink)) {}
  // A file of another name in the directory, written and read alike.
  ConfigurationFile(std::filesystem::path directory, std::string name,
                    std::shared_ptr<LogSink> logSink)
      : directory_(std::move(directory)),
        name_(std::move(name)),
        log_(subsystem, "store", std::move(logSink)) {}

  // $VANTRY_STORE_DIR, else $XDG_STATE_HOME/vantrykey, else ~/.local/state/vantrykey.
  static std::filesystem::path defaultDirectory();

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path path() const { return directory_ / name_; }

  // A missing directory or file is a filter never set up. A file that cannot be read or parsed,
  // and anything in its place that is not a regular file (a FIFO, a link), is an error naming
  // the fault, given without waiting; reading never changes the file.
  std::variant<StoredFilterConfiguration, FilterError> read() const;

  // Refuses, before touching the disk, a configuration whose file the reader would refuse as
  // too large. Makes the directory when it is missing. Also removes temporary files that writers
  // which died before their rename left behind. Once the file is replaced the save has
  // succeeded; a directory that cannot be flushed after that is logged (category "store").
  std::optional<FilterError> write(const StoredFilterConfiguration& configuration) const;

  // Makes the directory, readable by its owner only, when it is missing (and its parents, as
  // the umask has them). A directory that exists already keeps its mode.
  std::optional<FilterError> makeDirectory() const;

 private:
  struct TemporaryFile {
    UniqueFd fd;
    std::string path;
  };
  // A new temporary file in the directory, open and locked by this writer.
  std::variant<TemporaryFile, FilterError> createTemporaryFile() const;
  void removeAbandonedTemporaryFiles() const;
  // Puts the directory's entries, the renamed file's among them, on disk.
  std::optional<FilterError> flushDirectory() const;

  std::filesystem::path directory_;
  std::string name_;
  Logger log_;
};

}  // namespace vantry
