// Time stamps in the forms the program writes and reads: RFC 3339 for wire
// formats and the plain local forms of the log lines. Local time follows the
// process's time zone (TZ), read once as the C library does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "2006-01-02T15:04:05+02:00": whole seconds, in local time with its offset,
// or in UTC when `utc`; a zero offset is written "Z".
std::string formatRfc3339(std::chrono::system_clock::time_point t, bool utc = false);
// As formatRfc3339 with the fraction of a second, trailing zeros dropped and
// no fraction at all on a whole second: "2006-01-02T15:04:05.12Z".
std::string formatRfc3339Nano(std::chrono::system_clock::time_point t, bool utc = false);

// Reads "YYYY-MM-DDThh:mm:ss", an optional fraction ('.' and up to nine
// significant digits; further digits are ignored) and "Z" or "±hh:mm".
// Fails for any other form, an out-of-range field (a 61st second included)
// or a time this clock cannot represent.
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

// Local time of day, "15:04:05".
std::string formatClock(std::chrono::system_clock::time_point t);
// Local date and time as log lines start, "2006/01/02 15:04:05".
std::string formatLogStamp(std::chrono::system_clock::time_point t);

}  // namespace base
