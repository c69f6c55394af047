#pragma once

// The helper's log: "<yyyy/mm/dd> <hh:mm:ss> [vesk-helper] <message>" on standard error.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace vesk {

void Log(std::string_view message);

std::string FormatLogLine(std::time_t when, std::string_view message);

// Tests catch the lines; the default writes to standard error. Returns the previous sink.
using LogSink = std::function<void(const std::string &line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace vesk
