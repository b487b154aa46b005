#include "Platform/ContentFilter/ConfigurationFile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"
#include "Platform/ContentFilter/PropertyListXml.hpp"

namespace vantry {
namespace {

// Temporary files are named ".<file>.<pid>.<random>", so that an abandoned one can be told
// from one a live writer is still filling.
std::string temporaryPrefix() { return fmt::format(".{}.", ConfigurationFile::fileName); }

FilterError systemFault(std::string_view what, const std::filesystem::path& path, int error) {
  return FilterError{fmt::format("Could not {} {}: {}", what, path.string(), std::strerror(error))};
}

FilterError notARegularFile(const std::filesystem::path& path) {
  return FilterError{fmt::format("The filter configuration {} is not a regular file.", path.string())};
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::filesystem::path ConfigurationFile::defaultDirectory() {
  if (const char* store = std::getenv("VANTRY_STORE_DIR"); store && *store) {
    return store;
  }
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return std::filesystem::path(state) / "vantrykey";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".local/state/vantrykey";
}

std::variant<StoredFilterConfiguration, FilterError> ConfigurationFile::read() const {
  const auto file = path();
  // Without blocking, so that a FIFO put in the file's place cannot hold the reader forever,
  // and not through a link: the store only ever puts a regular file here.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return StoredFilterConfiguration{};
    }
    if (errno == ELOOP) {
      return notARegularFile(file);
    }
    return systemFault("open", file, errno);
  }
  std::string text;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    const int error = errno;
    ::close(fd);
    return systemFault("inspect", file, error);
  }
  if (!S_ISREG(facts.st_mode)) {
    ::close(fd);
    return notARegularFile(file);
  }
  if (static_cast<std::size_t>(facts.st_size) > PropertyListXml::maximumBytes) {
    ::close(fd);
    return FilterError{fmt::format("The filter configuration {} is {} bytes, more than the {} allowed.",
                                   file.string(), facts.st_size, PropertyListXml::maximumBytes)};
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return systemFault("read", file, error);
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may grow after fstat; stop reading once it is too large.
    if (text.size() > PropertyListXml::maximumBytes) {
      break;
    }
  }
  ::close(fd);
  auto parsed = PropertyListXml::read(text);
  if (auto* error = std::get_if<FilterError>(&parsed)) {
    return FilterError{fmt::format("{} ({})", error->localizedDescription, file.string())};
  }
  return ConfigurationFileFormat::decode(std::get<PropertyList>(parsed));
}

std::optional<FilterError> ConfigurationFile::write(
    const StoredFilterConfiguration& configuration) const {
  auto encoded = PropertyListXml::write(ConfigurationFileFormat::encode(configuration));
  if (auto* error = std::get_if<FilterError>(&encoded)) {
    return *error;
  }
  const std::string& text = std::get<std::string>(encoded);
  // A file larger than the reader accepts would lock every reader out, this writer included.
  if (text.size() > PropertyListXml::maximumBytes) {
    return FilterError{fmt::format(
        "The blocklist is too long to store: the filter configuration would be {} bytes, more "
        "than the {} allowed.",
        text.size(), PropertyListXml::maximumBytes)};
  }

  if (auto error = makeDirectory()) {
    return error;
  }
  removeAbandonedTemporaryFiles();

  std::string temporary =
      (directory_ / fmt::format("{}{}.XXXXXX", temporaryPrefix(), ::getpid())).string();
  // Closed on exec, so that no program started meanwhile holds on to it.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return systemFault("create a temporary file in", directory_, errno);
  }
  auto abandon = [&](std::string_view what, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return systemFault(what, temporary, error);
  };
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text)) {
    return abandon("write", errno);
  }
  if (::fsync(fd) != 0) {
    return abandon("flush", errno);
  }
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return systemFault("close", temporary, errno);
  }
  if (::rename(temporary.c_str(), path().c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return systemFault("replace", path(), error);
  }
  // The rename is durable only once the directory itself is on disk.
  const int directoryFd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) {
    return systemFault("open the directory", directory_, errno);
  }
  const int synced = ::fsync(directoryFd);
  const int syncError = errno;
  ::close(directoryFd);
  if (synced != 0) {
    return systemFault("flush the directory", directory_, syncError);
  }
  return std::nullopt;
}

std::optional<FilterError> ConfigurationFile::makeDirectory() const {
  const auto directory = directory_.has_filename() ? directory_ : directory_.parent_path();
  std::error_code error;
  std::filesystem::create_directories(directory.parent_path(), error);
  if (error) {
    return systemFault("create the directory", directory.parent_path(), error.value());
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    // One that is there already, or a link to one, belongs to whoever made it: its mode stays.
    return errno == EEXIST ? std::nullopt
                           : std::optional(systemFault("create the directory", directory, errno));
  }
  // Exactly owner-only whatever the umask, set on the directory just made, never through a link
  // put in its place since.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return systemFault("open the directory", directory, errno);
  }
  const int changed = ::fchmod(fd, 0700);
  const int changeError = errno;
  ::close(fd);
  if (changed != 0) {
    return systemFault("restrict the directory", directory, changeError);
  }
  return std::nullopt;
}

void ConfigurationFile::removeAbandonedTemporaryFiles() const {
  std::error_code error;
  const auto prefix = temporaryPrefix();
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t writer = 0;
    const auto [end, fault] = std::from_chars(rest.data(), rest.data() + rest.size(), writer);
    if (fault != std::errc() || writer <= 0) {
      continue;
    }
    // A writer that is gone cannot finish its rename any more.
    if (::kill(writer, 0) != 0 && errno == ESRCH) {
      ::unlink(entry.path().c_str());
    }
  }
}

}  // namespace vantry
