#pragma once

#include "core/logger.h"

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zq {

/// Taken on by classes that trace: `trace(m_logger)` or `trace(m_logger, "detail")`
/// logs at INFO which method is running, as "Class.method" (followed by
/// "(detail)" when a message is given).
class ZQTracerMixin {
public:
    /// Logs the caller's qualified name at INFO on `logger`. Does nothing,
    /// and looks at no call site, when the logger would not record INFO.
    static void trace(Logger& logger, std::optional<std::string_view> message = std::nullopt,
                      std::source_location caller = std::source_location::current());

    /// The calling method's name picked out of a stack text whose first line is
    /// the tracing frame and whose second line is the caller's frame, such as
    /// "#1      Class.method (file.cpp:12:5)": the second piece from the end of
    /// the trimmed line split at single spaces. "<unknown>" when the text has
    /// one line only, or that line has fewer than two pieces.
    static std::string contextOfApp(std::string_view stackText);

    /// "Class.method" from a compiler's function signature such as
    /// "void ns::Class::method(int) const"; a lambda counts as the function
    /// that holds it. Empty when the signature cannot be read.
    static std::string qualifiedName(std::string_view functionName);

    /// The two-frame stack text for a call site, in the form contextOfApp reads.
    static std::string stackTextFor(const std::source_location& caller);
};

} // namespace zq
