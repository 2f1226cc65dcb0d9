#pragma once

#include "core/errors.h"
#include "core/json_value.h"
#include "core/limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::json {

/// The text given to the parser is not JSON.
class JsonParseError : public Error {
public:
    using Error::Error;
};

/// Parses UTF-8 JSON text (RFC 8259) into a value: objects keep the order of
/// their members (a repeated name keeps its first place and its last value),
/// integers that fit in 64 bits stay integers and other numbers become reals.
/// Objects nested in the top-level value become JsonObjectV2 instances; the
/// top-level value itself stays a plain map or list. The text is read where
/// it lies; the parser needs no buffers of its own beyond the tree it builds.
/// A lone surrogate escape becomes U+FFFD, the replacement character.
/// Throws JsonParseError for text that is not JSON, for text that is not
/// valid UTF-8, for nesting deeper than 1024 levels, for a string or number
/// longer than limits::kMaxJsonValueBytes and for a tree that would take more
/// than `maxTreeBytes` (counted as it is built, so that the failure comes
/// before the memory is taken). isLimitFailure() tells the failures at a
/// limit from text that is not JSON.
JsonValue parse(const char* data, std::size_t size,
                std::size_t maxTreeBytes = std::size_t(limits::kMaxJsonTreeBytes));

/// Whether a JsonParseError's message is that of a limit the text ran into
/// (nesting, the length of a value, what the tree takes), not of text that is
/// not JSON.
bool isLimitFailure(std::string_view message);

/// True when the bytes are well-formed UTF-8 (the parser's own check, at
/// several GB/s), so that other readers of text need not include the parser.
bool isValidUtf8(const char* data, std::size_t size);

} // namespace zq::json

namespace zq {
class JsonObjectV2;
}

namespace zq::json {

namespace internal {
template <bool Streamed> class Parser;
/// The two SEVERE records of a text that is not JSON: the failure, then a
/// quote of the text's beginning `head` (quoteForLog), `size` its length.
void logParseFailure(std::string_view failure, std::string_view head, std::uint64_t size);
} // namespace internal

/// Reads one complete JSON value of a StreamReader's array, member by member,
/// without building a tree for what the reader skips. Every reading checks
/// the text as parse() does. A text view it returns stays valid until the
/// next call.
///
/// While the value has not fully arrived, a call may end in an exception that
/// is no std::exception: the StreamReader catches it and hands the same value
/// over again once more text is there. Whoever reads must therefore keep
/// nothing of a value before its reading has returned.
class ElementReader {
public:
    enum class Token { Object, Array, String, Number, True, False, Null };

    /// The kind of the next value.
    Token peek();
    /// Enters the object that comes next; then nextMember() until it says false.
    void enterObject();
    /// Reads the next member's name and its ":", or leaves the object at its
    /// end and returns false. The value is read next.
    bool nextMember(std::string_view& name);
    /// Enters the array that comes next; then nextElement() until it says false.
    void enterArray();
    /// Whether another element follows; at the end the array is left.
    bool nextElement();
    /// The string that comes next, decoded.
    std::string_view readString();
    /// The value that comes next, as parse() would hold it inside an object.
    JsonValue readValue();
    /// Reads past the value that comes next.
    void skipValue();

private:
    friend class StreamReader;
    ElementReader(internal::Parser<true>& parser, int depth)
        : m_parser(parser), m_baseDepth(depth) {}
    /// The depth of the innermost container entered.
    int depth() const { return m_baseDepth + int(m_first.size()); }
    void valueDone();
    /// Enters the container that `open` begins.
    void enter(char open, const char* expected);
    /// Past the "," before the innermost container's next member or element
    /// (true), or past its end `close`, leaving it (false).
    bool next(char close);
    void leave();

    internal::Parser<true>& m_parser;
    int m_baseDepth;           ///< the depth of the array the element lies in
    std::vector<bool> m_first; ///< per entered container: no member or element read yet
    bool m_done = false;       ///< one whole value has been read
};

/// Takes the elements of the array a StreamReader hands out.
class ArrayElementConsumer {
public:
    virtual ~ArrayElementConsumer() = default;
    /// The array begins, or a later member of the same name replaced it:
    /// the elements handed out before no longer count.
    virtual void restart() = 0;
    /// One element: read exactly one value from `reader`.
    virtual void element(ElementReader& reader) = 0;
};

/// Parses a JSON object whose text arrives in pieces, and lets each piece go
/// once it is read. The elements of one array inside it, the one reached
/// through `path` (member names from the top, such as "result", "objects"),
/// go one by one to a consumer and are not kept; everything else becomes the
/// object that finish() gives, with an empty list in place of that array.
///
/// finish() gives what JsonObjectV2::fromJsonBytes of the whole text would,
/// apart from that array: the same object; an empty one for text that is not
/// JSON or not UTF-8, with the same two SEVERE records. White space between
/// values is read once and let go. What the reader holds of one value while
/// it arrives is bounded by limits::kMaxJsonValueBytes (plus a little room):
/// beyond that the text fails as not JSON, as it does (on every road) for a
/// string or number longer than that limit. What it keeps of the object
/// outside that array counts against one limits::kMaxJsonTreeBytes, and so
/// does each value an ElementReader builds (readValue()) on its own.
class StreamReader {
public:
    StreamReader(std::vector<std::string> path, ArrayElementConsumer& consumer);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    /// The next piece of the text; a character may be split between pieces.
    void feed(std::string_view text);
    /// The end of the text: the object it held.
    JsonObjectV2 finish();

    /// Whether the last value at `path` was an array, handed to the consumer.
    bool arrayStreamed() const;
    /// Bytes of text fed so far.
    std::uint64_t size() const;
    /// Why the text is not JSON, once it is known not to be; else empty.
    const std::string& failure() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace zq::json
