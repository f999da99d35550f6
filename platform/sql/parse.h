// Readers for the text forms in which a database sends column values. The
// text comes from outside the program, so every form is checked: anything
// malformed is an error, never undefined behaviour.
#ifndef PLATFORM_SQL_PARSE_H_
#define PLATFORM_SQL_PARSE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace sql {

// A decimal integer: an optional '-' and digits, nothing else. The error says
// "invalid syntax" or "value out of range".
base::Result<std::int64_t> ParseInt64(std::string_view text);

// The integers ParseInt64 reads that cannot overflow: up to 18 digits after
// an optional '-'. Nothing for any other text; ParseInt64 tries it first.
std::optional<std::int64_t> ParseShortInt64(std::string_view text);

// A point in time in PostgreSQL's ISO output form: "2021-03-09
// 14:05:07.123456+05:45", with 1 to 9 fractional digits or none, and a UTC
// offset written +HH, +HH:MM or +HH:MM:SS (hours up to 167, in three digits
// from 100) that the result keeps. Without an
// offset (timestamp without time zone) the result is at UTC; a date alone is
// its midnight. "infinity", "-infinity" and dates before the Common Era
// ("... BC") are refused, as is any other text.
base::Result<base::Time> ParseTimestamp(std::string_view text);

// The layout a server sends unless told otherwise, read at fixed places:
// "2021-03-09 14:05:07", a year from 0001 to 9999, then optionally a
// fraction of 1 to 9 digits and an offset of two hour digits (+HH, +HH:MM,
// +HH:MM:SS or -...). Nothing for any other text, well-formed or not; what
// it reads, ParseTimestamp reads the same, and ParseTimestamp tries it first.
std::optional<base::Time> ParseCommonTimestamp(std::string_view text);

// ParseTimestamp without the fixed-layout reader: every form, every error.
base::Result<base::Time> ParseTimestampInAnyForm(std::string_view text);

}  // namespace sql

#endif  // PLATFORM_SQL_PARSE_H_
