#pragma once

#include "core/json_value.h"

#include <cstdint>
#include <string>
#include <string_view>

// The JSON writer behind JsonObjectV2::toString(), usable on its own to append
// JSON to a buffer that is being built.
namespace zq::json {

/// Appends the decimal form of `value`.
void appendInteger(std::string& out, std::int64_t value);

/// Appends the shortest text that reads back as `value`, laid out as
/// ECMAScript writes numbers (1e+21, 1.5e-7, 0.000001, 123.456), with ".0"
/// after a whole number written without exponent (100.0). Negative zero is
/// "-0.0". `value` must be finite.
void appendReal(std::string& out, double value);

/// Appends `text` as a JSON string in double quotes. Quotation marks and
/// backslashes are escaped, control characters use the short escapes where
/// JSON has them and \u00xx otherwise, and an encoded lone surrogate becomes
/// \udxxx; everything else, "/" and non-ASCII included, is written as is.
void appendQuoted(std::string& out, std::string_view text);

/// Appends the ISO 8601 text of `time` (2024-05-01T09:30:00.250Z).
void appendIso8601(std::string& out, const JsonDateTime& time);

/// Appends `value` as JSON text: compact for indent 0, else indented by
/// `indent` spaces per level. A value JSON cannot hold goes through
/// JsonObjectV2::toEncodable(). Throws JsonUnsupportedObjectError for one
/// that cannot be written, or for a container that holds itself.
void appendJson(std::string& out, const JsonValue& value, int indent = 0);

} // namespace zq::json
