/*
 * Logs a trace entry that names the function it was called from. trace() has stackTextFor() write
 * the caller's location as a two-line stack text, then contextOfApp() picks the name out of its
 * second line again. The two must agree on the layout: name, one blank, then a location without
 * blanks. qualifiedName() makes the name from the compiler's signature, such as "Class.method", or
 * gives an empty text when it finds none, which shows up as <unknown>.
 */
#include "core/tracer.h"

#include <vector>

namespace zq {

namespace {

std::string_view trimmed(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

/// Removes every "<...>" group (template arguments).
std::string withoutTemplateArguments(std::string_view s) {
    std::string out;
    int depth = 0;
    for (char c : s) {
        // "map<int, vector<int>>::at" becomes "map::at"; a ">" with no open "<" is kept.
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (depth == 0)
            out.push_back(c);
    }
    return out;
}

} // namespace

void ZQTracerMixin::trace(Logger& logger, std::optional<std::string_view> message,
                          std::source_location caller) {
    // Checked first so that no text is built when INFO is off.
    if (!logger.isLoggable(Level::INFO))
        return;
    std::string text = contextOfApp(stackTextFor(caller));
    if (message) {
        text.push_back('(');
        text.append(*message);
        text.push_back(')');
    }
    logger.info(text);
}

std::string ZQTracerMixin::stackTextFor(const std::source_location& caller) {
    std::string name = qualifiedName(caller.function_name() ? caller.function_name() : "");
    if (name.empty())
        name = "<unknown>";
    std::string location;
    for (const char* p = caller.file_name() ? caller.file_name() : ""; *p; ++p) {
        // contextOfApp() takes the piece before the last blank-separated one, so a path "my
        // dir/a.cpp" left as it is would make it return "(my".
        if (*p == ' ')
            location += "%20"; // a blank would split the frame line
        else
            location.push_back(*p);
    }
    location += ":" + std::to_string(caller.line()) + ":" + std::to_string(caller.column());
    return "#0      ZQTracerMixin.trace (core/tracer.cpp)\n#1      " + name + " (" + location +
           ")\n";
}

std::string ZQTracerMixin::contextOfApp(std::string_view stackText) {
    static const std::string unknown = "<unknown>";
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto end = stackText.find('\n', start);
        lines.push_back(stackText.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (lines.size() <= 1)
        return unknown;
    std::string_view frame = trimmed(lines[1]);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto end = frame.find(' ', start);
        pieces.push_back(frame.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (pieces.size() < 2)
        return unknown;
    // For "#1      A.run (a.cpp:3:5)" the pieces are "#1", empty ones from the run of blanks,
    // "A.run" and the location, so the second from the end is the name.
    return std::string(pieces[pieces.size() - 2]);
}

std::string ZQTracerMixin::qualifiedName(std::string_view f) {
    if (auto p = f.find(" [with "); p != std::string_view::npos)
        f = f.substr(0, p);
    // A lambda is named for the function it is in: g++ writes
    // "f()::<lambda()>", clang "f()::(anonymous class)::operator()() const".
    for (std::string_view lambda : {"::<lambda", "::(anonymous class)"})
        if (auto p = f.find(lambda); p != std::string_view::npos)
            f = f.substr(0, p);
    // Starting from the last ")" skips a trailing const; the loop then goes back to the "(" that
    // matches it. In "void A::f(void (*)(int)) const" the inner pairs are counted through, and
    // open lands right after "A::f".
    auto close = f.rfind(')');
    if (close == std::string_view::npos)
        return {};
    std::size_t open = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (f[i] == ')') {
            ++depth;
        } else if (f[i] == '(' && --depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos || open == 0)
        return {};
    std::string_view name = f.substr(0, open);
    // The name starts after the last blank outside brackets (before it: the return type).
    int angle = 0, paren = 0;
    // Counting brackets backwards keeps a blank inside them from cutting the name: "std::map<int,
    // int> zq::A<int>::run" is cut to "zq::A<int>::run".
    for (std::size_t i = name.size(); i-- > 0;) {
        char c = name[i];
        if (c == '>')
            ++angle;
        else if (c == '<')
            --angle;
        else if (c == ')')
            ++paren;
        else if (c == '(')
            --paren;
        else if (c == ' ' && angle == 0 && paren == 0) {
            name = name.substr(i + 1);
            break;
        }
    }
    std::string plain = withoutTemplateArguments(name);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= plain.size()) {
        auto end = plain.find("::", start);
        std::string part = plain.substr(start, end == std::string::npos ? end : end - start);
        // "(anonymous namespace)" or "{anonymous}" names no class
        if (!part.empty() && part.front() != '(' && part.front() != '{')
            parts.push_back(std::move(part));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    if (parts.empty())
        return {};
    if (parts.size() == 1)
        return parts.back();
    // Just the last two parts are kept: zq, A and run give "A.run". For a free function in a
    // namespace, the namespace takes the place of the class.
    return parts[parts.size() - 2] + "." + parts.back();
}

} // namespace zq
