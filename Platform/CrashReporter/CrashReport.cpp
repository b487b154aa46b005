/*
 * Turns a CrashReport and the records nested in it into the JSON body that is sent.
 * CrashReport::toJSON builds the outer object and hands exceptions, threads, breadcrumbs and stack
 * traces to one free function per record type, which may call further ones: an exception leads to
 * its mechanism and its stack trace, and that to its frames. Nothing here keeps state or changes
 * the report. Optional fields pass through put and JSON-valued ones mostly through putValue, so an
 * absent value yields no key.
 */
#include "Platform/CrashReporter/CrashReport.hpp"

#include <fmt/format.h>

namespace vantry {

namespace {

using json = nlohmann::json;

// The test is for presence, not truth: an optional<bool> holding false is still written, so
// handled = false reaches the output as false.
template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Only null counts as absent here; an empty object or array is still written.
void putValue(json& object, const char* key, const json& value) {
  if (!value.is_null()) object[key] = value;
}

// A string and not a number, since many JSON readers hold numbers as doubles and would round
// addresses above 2^53; 4096 becomes "0x1000".
std::string hexAddress(std::uint64_t address) { return fmt::format("0x{:x}", address); }

json frameJSON(const StackFrame& frame) {
  json out = json::object();
  if (frame.instructionAddress) out["instruction_addr"] = hexAddress(*frame.instructionAddress);
  put(out, "package", frame.package);
  put(out, "filename", frame.filename);
  put(out, "module", frame.module);
  put(out, "function", frame.function);
  put(out, "context_line", frame.contextLine);
  if (!frame.preContext.empty()) out["pre_context"] = frame.preContext;
  if (!frame.postContext.empty()) out["post_context"] = frame.postContext;
  putValue(out, "vars", frame.vars);
  return out;
}

json stacktraceJSON(const Stacktrace& stacktrace) {
  // Starts as an array, so a trace without frames gives [] and not null. The order of the frames
  // is kept.
  json frames = json::array();
  for (const auto& frame : stacktrace.frames) frames.push_back(frameJSON(frame));
  return {{"frames", frames}};
}

json mechanismJSON(const Mechanism& mechanism) {
  json out{{"type", mechanism.type}};
  put(out, "handled", mechanism.handled);
  put(out, "description", mechanism.description);
  putValue(out, "data", mechanism.data);
  put(out, "help_link", mechanism.helpLink);
  // Both values belong under one nested key, so they are gathered first and meta is added only if
  // at least one was set.
  json meta = json::object();
  putValue(meta, "signal", mechanism.signal);
  putValue(meta, "mach_exception", mechanism.machException);
  if (!meta.empty()) out["meta"] = meta;
  return out;
}

json exceptionJSON(const ExceptionRecord& exception) {
  json out{{"type", exception.type}};
  put(out, "value", exception.value);
  put(out, "module", exception.module);
  if (exception.mechanism) out["mechanism"] = mechanismJSON(*exception.mechanism);
  if (exception.stacktrace) out["stacktrace"] = stacktraceJSON(*exception.stacktrace);
  put(out, "thread_id", exception.threadID);
  return out;
}

json threadJSON(const ThreadRecord& thread) {
  json out{{"id", thread.id}, {"crashed", thread.crashed}, {"current", thread.current}};
  put(out, "name", thread.name);
  if (thread.stacktrace) out["stacktrace"] = stacktraceJSON(*thread.stacktrace);
  return out;
}

json breadcrumbJSON(const Breadcrumb& breadcrumb) {
  json out{{"timestamp", breadcrumb.timestamp},
           {"category", breadcrumb.category},
           {"level", breadcrumb.level}};
  put(out, "message", breadcrumb.message);
  putValue(out, "data", breadcrumb.data);
  return out;
}

}  // namespace

nlohmann::json CrashReport::toJSON() const {
  json out{
      {"event_id", eventID}, {"timestamp", timestamp}, {"level", level}, {"platform", platform}};
  put(out, "message", message);
  putValue(out, "error", error);
  put(out, "logger", logger);
  put(out, "server_name", serverName);
  put(out, "transaction", transaction);
  putValue(out, "extra", extra);
  if (!modules.empty()) out["modules"] = modules;
  if (!fingerprint.empty()) out["fingerprint"] = fingerprint;
  if (!breadcrumbs.empty()) {
    json values = json::array();
    for (const auto& breadcrumb : breadcrumbs) values.push_back(breadcrumbJSON(breadcrumb));
    out["breadcrumbs"] = {{"values", values}};
  }
  putValue(out, "request", request);
  if (!tags.empty()) out["tags"] = tags;
  // A user with neither field set still produces an empty object; only a missing user leaves the
  // key out.
  if (user) {
    json userJSON = json::object();
    put(userJSON, "id", user->id);
    put(userJSON, "ip_address", user->ipAddress);
    out["user"] = userJSON;
  }
  // For JSON values empty() is true for null as well as for {}, so either one leaves the key out.
  if (!sdk.empty()) out["sdk"] = sdk;
  if (!contexts.empty()) out["contexts"] = contexts;
  put(out, "release", release);
  put(out, "dist", dist);
  put(out, "environment", environment);
  if (!exceptions.empty()) {
    json values = json::array();
    for (const auto& exception : exceptions) values.push_back(exceptionJSON(exception));
    out["exception"] = {{"values", values}};
  }
  if (!threads.empty()) {
    json values = json::array();
    for (const auto& thread : threads) values.push_back(threadJSON(thread));
    out["threads"] = {{"values", values}};
  }
  if (stacktrace) out["stacktrace"] = stacktraceJSON(*stacktrace);
  if (!debugImages.empty()) {
    json images = json::array();
    for (const auto& image : debugImages) {
      json imageJSON{{"type", image.type},
                     {"image_addr", hexAddress(image.imageAddress)},
                     {"image_size", image.imageSize}};
      put(imageJSON, "code_file", image.codeFile);
      images.push_back(imageJSON);
    }
    out["debug_meta"] = {{"images", images}};
  }
  return out;
}

}  // namespace vantry
