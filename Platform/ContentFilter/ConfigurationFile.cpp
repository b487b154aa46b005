#include "Platform/ContentFilter/ConfigurationFile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"
#include "Platform/ContentFilter/PropertyListXml.hpp"

namespace vantry {
namespace {

// Temporary files are named ".<file>.<random>"; the writer holds a lock on its own one from its
// making to its rename, which tells an abandoned one from one that a live writer is filling.
std::string temporaryPrefix(std::string_view name) { return fmt::format(".{}.", name); }

FilterError systemFault(std::string_view what, const std::filesystem::path& path, int error) {
  return FilterError{fmt::format("Could not {} {}: {}", what, path.string(), std::strerror(error))};
}

FilterError notARegularFile(const std::filesystem::path& path) {
  return FilterError{
      fmt::format("The filter configuration {} is not a regular file.", path.string())};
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
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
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
  if (::fstat(fd.get(), &facts) != 0) {
    return systemFault("inspect", file, errno);
  }
  if (!S_ISREG(facts.st_mode)) {
    return notARegularFile(file);
  }
  if (static_cast<std::size_t>(facts.st_size) > PropertyListXml::maximumBytes) {
    return FilterError{
        fmt::format("The filter configuration {} is {} bytes, more than the {} allowed.",
                    file.string(), facts.st_size, PropertyListXml::maximumBytes)};
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return systemFault("read", file, errno);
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

  auto created = createTemporaryFile();
  if (auto* error = std::get_if<FilterError>(&created)) {
    return *error;
  }
  const std::string temporary = std::get<TemporaryFile>(created).path;
  UniqueFd fd = std::move(std::get<TemporaryFile>(created).fd);
  UniqueFd held;  // holds the lock over the rename, once the writing descriptor is closed
  // Removed while still locked (the descriptors close after), so that no clean-up takes it for
  // another writer's.
  auto abandon = [&](std::string_view what, const std::filesystem::path& subject, int error) {
    ::unlink(temporary.c_str());
    return systemFault(what, subject, error);
  };
  if (!writeAll(fd.get(), text)) {
    return abandon("write", temporary, errno);
  }
  if (::fdatasync(fd.get()) != 0) {
    return abandon("flush", temporary, errno);
  }
  // Watchers take the closing of a descriptor that wrote for a file written, so the writing
  // descriptor is closed under the temporary name; a reading one keeps the lock meanwhile.
  held.reset(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!held || ::flock(held.get(), LOCK_SH) != 0) {
    return abandon("lock", temporary, errno);
  }
  fd.reset();
  if (::rename(temporary.c_str(), path().c_str()) != 0) {
    return abandon("replace", path(), errno);
  }
  held.reset();
  // The change has taken effect: a directory that cannot be flushed only leaves it less durable
  // (a power loss may yet undo it), which is logged, not reported as a failed save.
  if (const auto error = flushDirectory()) {
    log_.error(
        fmt::format("saved, but it may not survive a power loss: {}", error->localizedDescription));
  }
  return std::nullopt;
}

std::optional<FilterError> ConfigurationFile::flushDirectory() const {
  const UniqueFd fd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return systemFault("open the directory", directory_, errno);
  }
  if (::fsync(fd.get()) != 0) {
    return systemFault("flush the directory", directory_, errno);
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
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return systemFault("open the directory", directory, errno);
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    return systemFault("restrict the directory", directory, errno);
  }
  return std::nullopt;
}

std::variant<ConfigurationFile::TemporaryFile, FilterError> ConfigurationFile::createTemporaryFile()
    const {
  while (true) {
    std::string temporary = (directory_ / (temporaryPrefix(name_) + "XXXXXX")).string();
    // Closed on exec, so that no program started meanwhile holds on to it.
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
      return systemFault("create a temporary file in", directory_, errno);
    }
    // Shared, so that a second descriptor of this writer can take it too.
    struct stat facts {};
    if (::flock(fd.get(), LOCK_SH) != 0 || ::fstat(fd.get(), &facts) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return systemFault("lock", temporary, error);
    }
    if (facts.st_nlink > 0) {
      return TemporaryFile{std::move(fd), std::move(temporary)};
    }
    // Another writer's clean-up found it before it was locked, and removed it: make another.
  }
}

void ConfigurationFile::removeAbandonedTemporaryFiles() const {
  std::error_code error;
  const auto prefix = temporaryPrefix(name_);
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    const auto& temporary = entry.path();
    if (!temporary.filename().string().starts_with(prefix)) {
      continue;
    }
    const UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      continue;
    }
    // A lock that can be taken is one that no writer holds, in whatever PID namespace it runs:
    // its writer is gone. The name must still be the file locked, not one made since.
    struct stat locked {};
    struct stat named {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &locked) == 0 &&
        ::lstat(temporary.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      ::unlink(temporary.c_str());
    }
  }
}

}  // namespace vantry
