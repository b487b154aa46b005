#pragma once

#include <string>
#include <string_view>

namespace vantry {

// Text from outside (what a client sent) as a log line shows it: in double quotes, with '"',
// '\' and every byte outside printable ASCII escaped (\n, \t, \r, \xHH), so that it can neither
// end the line nor pass for fields of its own.
std::string quotedForLog(std::string_view value);

// A message as one line of the log: each control character a space. The sinks' last defence;
// values from outside are quoted where the message is made.
std::string oneLogLine(std::string_view message);

}  // namespace vantry
