#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantry {

// One frame of a stack trace, oldest first in its trace.
struct StackFrame {
  std::optional<std::uint64_t> instructionAddress;
  std::optional<std::string> package;  // the image the address lies in
  std::optional<std::string> filename;
  std::optional<std::string> module;
  std::optional<std::string> function;
  std::optional<std::string> contextLine;
  std::vector<std::string> preContext;
  std::vector<std::string> postContext;
  nlohmann::json vars;  // local variables: an object, or null
};

struct Stacktrace {
  std::vector<StackFrame> frames;
};

// How an exception was caught.
struct Mechanism {
  std::string type;
  std::optional<bool> handled;
  std::optional<std::string> description;
  nlohmann::json data;  // an object, or null
  std::optional<std::string> helpLink;
  nlohmann::json signal;         // meta.signal: number, code, name, code_name; or null
  nlohmann::json machException;  // meta.mach_exception; or null
};

struct ExceptionRecord {
  std::string type;
  std::optional<std::string> value;  // the message
  std::optional<std::string> module;
  std::optional<Mechanism> mechanism;
  std::optional<Stacktrace> stacktrace;
  std::optional<std::uint64_t> threadID;
};

struct ThreadRecord {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  bool crashed = false;
  bool current = false;
  std::optional<Stacktrace> stacktrace;
};

struct DebugImage {
  std::string type = "elf";
  std::optional<std::string> codeFile;
  std::uint64_t imageAddress = 0;
  std::uint64_t imageSize = 0;
};

struct Breadcrumb {
  double timestamp = 0;
  std::string category;
  std::string level = "info";
  std::optional<std::string> message;
  nlohmann::json data;  // an object, or null
};

struct ReportUser {
  std::optional<std::string> id;
  std::optional<std::string> ipAddress;
};

// A crash or error report as the crash-reporting service receives it.
struct CrashReport {
  std::string eventID;   // 32 lower-case hex digits
  double timestamp = 0;  // seconds since 1970
  std::string level = "error";
  std::string platform = "native";

  std::optional<std::string> message;
  nlohmann::json error;  // the captured error: domain, code; or null
  std::optional<std::string> logger;
  std::optional<std::string> serverName;
  std::optional<std::string> transaction;
  nlohmann::json extra;  // an object, or null
  std::map<std::string, std::string> modules;
  std::vector<std::string> fingerprint;
  std::vector<Breadcrumb> breadcrumbs;
  nlohmann::json request;  // url, headers, cookies...; or null
  std::map<std::string, std::string> tags;

  std::optional<ReportUser> user;
  nlohmann::json sdk = nlohmann::json::object();
  nlohmann::json contexts = nlohmann::json::object();  // name to context object
  std::optional<std::string> release;
  std::optional<std::string> dist;
  std::optional<std::string> environment;

  std::vector<ExceptionRecord> exceptions;
  std::vector<ThreadRecord> threads;
  std::optional<Stacktrace> stacktrace;
  std::vector<DebugImage> debugImages;

  // The report's JSON body; fields that are missing or empty are left out.
  nlohmann::json toJSON() const;
};

}  // namespace vantry
