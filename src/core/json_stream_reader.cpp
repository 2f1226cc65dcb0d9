#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "core/json_parser_impl_p.h"
#include "core/limits.h"
#include "core/logger.h"

#include <string>
#include <string_view>

namespace zq::json {

using internal::isDigit;
using internal::maxDepth;
using internal::maxValueBytes;
using internal::NeedMoreText;

// --- ElementReader -----------------------------------------------------------

ElementReader::Token ElementReader::peek() {
    m_parser.skipSpace();
    if (m_parser.atEnd())
        m_parser.fail("Unexpected end of the text");
    switch (m_parser.current()) {
    case '{':
        return Token::Object;
    case '[':
        return Token::Array;
    case '"':
        return Token::String;
    case 't':
        return Token::True;
    case 'f':
        return Token::False;
    case 'n':
        return Token::Null;
    default:
        if (m_parser.current() == '-' || isDigit(m_parser.current()))
            return Token::Number;
        m_parser.fail("Unexpected character");
    }
}

void ElementReader::valueDone() {
    if (m_first.empty())
        m_done = true;
}

void ElementReader::enter(char open, const char* expected) {
    m_parser.skipSpace();
    if (depth() + 1 > maxDepth)
        m_parser.fail("Nested deeper than 1024 levels");
    m_parser.expect(open, expected);
    m_first.push_back(true);
}

bool ElementReader::next(char close) {
    m_parser.skipSpace();
    if (m_first.back()) {
        if (!m_parser.atEnd() && m_parser.current() == close) {
            m_parser.advance();
            leave();
            return false;
        }
        m_first.back() = false;
        return true;
    }
    if (!m_parser.separator(close)) {
        leave();
        return false;
    }
    m_parser.skipSpace();
    return true;
}

void ElementReader::leave() {
    m_first.pop_back();
    valueDone();
}

void ElementReader::enterObject() {
    enter('{', "Expected an object");
}

bool ElementReader::nextMember(std::string_view& name) {
    if (!next('}'))
        return false;
    m_parser.expect('"', "Expected a member name");
    name = m_parser.readString();
    m_parser.skipSpace();
    m_parser.expect(':', "Expected ':' after a member name");
    m_parser.skipSpace();
    return true;
}

void ElementReader::enterArray() {
    enter('[', "Expected an array");
}

bool ElementReader::nextElement() {
    return next(']');
}

std::string_view ElementReader::readString() {
    m_parser.skipSpace();
    m_parser.expect('"', "Expected a string");
    const std::string_view text = m_parser.readString();
    valueDone();
    return text;
}

JsonValue ElementReader::readValue() {
    m_parser.skipSpace();
    // A value of its own, with a budget of its own: the reader's total
    // counts what the reader keeps, and the consumer keeps this.
    using Budget = internal::Parser<true>::Budget;
    struct Restore {
        internal::Parser<true>& parser;
        Budget outer;
        ~Restore() { parser.setBudget(outer); }
    } restore{m_parser, m_parser.budget()};
    m_parser.setBudget(Budget{});
    JsonValue value = m_parser.value(depth(), true);
    valueDone();
    return value;
}

void ElementReader::skipValue() {
    m_parser.skipSpace();
    m_parser.skipValue(depth());
    valueDone();
}

// --- StreamReader ------------------------------------------------------------

namespace {

// Enough for the log's quote of the text, cut before a split character.
constexpr std::size_t kLoggedHead = std::size_t(limits::kMaxQuotedBodyBytes) + 4;

// What the reader may hold of one value while it arrives, beyond the limit
// on a string or number: room for the rest of an element around its string,
// so that a string too long fails as one.
constexpr std::size_t kMaxPending = maxValueBytes + 64 * 1024;

// The length of the longest prefix of `text` that does not end inside a
// UTF-8 sequence that more bytes could complete.
std::size_t completePrefix(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(text[size - back]);
        if (c < 0x80)
            return size;
        if (c >= 0xC0) {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return length > back ? size - back : size;
        }
    }
    return size;
}

} // namespace

struct StreamReader::State {
    enum class Phase {
        Start,        // before the first character that is not white space
        Members,      // a member or the end of the innermost object
        AfterMember,  // "," or the end of the innermost object
        Elements,     // an element or the end of the array
        AfterElement, // "," or the end of the array
        Value,        // a top-level value that is not an object, read as a whole
        Trailing,     // white space after the top-level value
        Failed,
    };

    State(std::vector<std::string> p, ArrayElementConsumer& c) : path(std::move(p)), consumer(c) {}

    std::vector<std::string> path;
    ArrayElementConsumer& consumer;
    internal::Parser<true> parser;
    Phase phase = Phase::Start;
    bool first = true; ///< no member or element yet in the innermost container
    // The objects on the way to the array: the top-level one, then the one
    // of each name of the path but the last.
    std::vector<JsonMapPtr> levels;
    JsonMapPtr root;
    JsonValue value; ///< the top-level value when it is not an object
    bool streamed = false;

    std::string buffer;         ///< text not yet read, from `pos` on
    std::size_t pos = 0;        ///< first byte not read
    std::size_t checked = 0;    ///< bytes of the buffer known to be valid UTF-8
    std::uint64_t base = 0;     ///< position in the whole text of buffer[0]
    std::uint64_t total = 0;    ///< bytes fed
    std::size_t retryBytes = 0; ///< unread bytes needed before the next try
    std::string head;           ///< the text's beginning, for the log
    std::string failure;

    int arrayDepth() const { return int(path.size()) + 1; }

    void fail(std::string message) {
        failure = std::move(message);
        phase = Phase::Failed;
        buffer = std::string();
        pos = checked = 0;
        parser.dropPending();
        consumer.restart();
    }

    // A value at the path ends the array handed out before it.
    void pathReplaced() {
        streamed = false;
        consumer.restart();
    }

    void closeLevel() {
        levels.pop_back();
        first = false;
        phase = levels.empty() ? Phase::Trailing : Phase::AfterMember;
    }

    // One step of the reading, after the white space before it; true when
    // it made progress.
    bool step() {
        switch (phase) {
        case Phase::Start:
            if (parser.atEnd())
                return false;
            if (parser.current() != '{') {
                // Not an object: read like the whole text, without a tree
                // of its own until it is complete.
                phase = Phase::Value;
                return true;
            }
            parser.advance();
            parser.hold(internal::kMapCost);
            root = std::make_shared<JsonMap>();
            levels.push_back(root);
            phase = Phase::Members;
            first = true;
            return true;
        case Phase::Members:
            return member();
        case Phase::AfterMember:
            if (!parser.separator('}')) {
                closeLevel();
                return true;
            }
            phase = Phase::Members;
            first = false;
            return true;
        case Phase::Elements:
            if (first && !parser.atEnd() && parser.current() == ']') {
                parser.advance();
                phase = Phase::AfterMember;
                first = false;
                return true;
            }
            element();
            phase = Phase::AfterElement;
            return true;
        case Phase::AfterElement:
            phase = parser.separator(']') ? Phase::Elements : Phase::AfterMember;
            first = false;
            return true;
        case Phase::Value:
            value = parser.value(0, false);
            phase = Phase::Trailing;
            return true;
        case Phase::Trailing:
            if (!parser.atEnd())
                parser.fail("Unexpected text after the JSON value");
            return false;
        case Phase::Failed:
            return false;
        }
        return false;
    }

    bool member() {
        if (first && !parser.atEnd() && parser.current() == '}') {
            parser.advance();
            closeLevel();
            return true;
        }
        parser.expect('"', "Expected a member name");
        JsonKey name = parser.key(parser.readString());
        parser.skipSpace();
        parser.expect(':', "Expected ':' after a member name");
        parser.skipSpace();
        if (parser.atEnd())
            parser.fail("Unexpected end of the text");
        parser.hold(internal::kMemberCost);
        const std::size_t level = levels.size() - 1;
        JsonMap& map = *levels.back();
        const bool onPath = level < path.size() && name.view() == path[level];
        if (onPath && level + 1 < path.size() && parser.current() == '{') {
            parser.advance();
            parser.hold(internal::kMapCost + internal::kObjectCost);
            auto inner = std::make_shared<JsonMap>();
            auto state = std::make_shared<zq::detail::JsonObjectState>();
            state->data = JsonValue(inner);
            map.set(std::move(name), JsonValue(std::move(state)));
            pathReplaced();
            levels.push_back(inner);
            phase = Phase::Members;
            first = true;
            return true;
        }
        if (onPath && level + 1 == path.size() && parser.current() == '[') {
            parser.advance();
            parser.hold(internal::kListCost);
            map.set(std::move(name), JsonValue(std::make_shared<JsonList>()));
            pathReplaced();
            streamed = true;
            phase = Phase::Elements;
            first = true;
            return true;
        }
        JsonValue value = parser.value(int(level) + 1, true);
        map.set(std::move(name), std::move(value));
        if (onPath)
            pathReplaced();
        phase = Phase::AfterMember;
        first = false;
        return true;
    }

    void element() {
        ElementReader reader(parser, arrayDepth());
        consumer.element(reader);
        if (!reader.m_done)
            throw std::logic_error("An array element was not read to its end");
    }

    // Reads what can be read of [from, checked) of the text at `begin`, whose
    // first byte is byte `base` of the whole text; gives where it stopped.
    std::size_t read(const char* begin, std::size_t from, std::size_t checked, bool partial) {
        for (;;) {
            parser.reset(begin, begin + from, begin + checked, partial, std::size_t(base));
            // A step that waits for more text is taken again from its start:
            // what it counted then counts only once.
            const auto held = parser.budget();
            try {
                // White space between values is read once, whatever the
                // pieces: it is never part of what is read again.
                parser.skipSpace();
                from = std::size_t(parser.position() - begin);
                if (!step())
                    break;
                from = std::size_t(parser.position() - begin);
            } catch (const NeedMoreText&) {
                parser.dropPending();
                parser.setBudget(held);
                // Read again once the text waiting has doubled, so that
                // each byte is read a bounded number of times; but no more
                // than the limit is held for one value.
                const std::size_t waiting = checked - from;
                if (waiting > kMaxPending) {
                    fail("a JSON value longer than 64 MiB while it arrives at byte " +
                         std::to_string(base + from));
                    break;
                }
                retryBytes = std::max(waiting + 1, std::min(2 * waiting, kMaxPending + 1));
                break;
            } catch (const JsonParseError& error) {
                fail(error.what());
                break;
            }
        }
        return from;
    }

    // Reads what can be read of the buffer, while the reading goes on.
    void run(bool partial) {
        pos = read(buffer.data(), pos, checked, partial);
        if (phase == Phase::Failed)
            return;
        // Let the text that has been read go.
        if (pos > 0 && (pos == buffer.size() || pos >= buffer.size() / 2)) {
            buffer.erase(0, pos);
            base += pos;
            checked -= pos;
            pos = 0;
        }
    }

    // Reads a piece with nothing before it waiting, where it lies; only what
    // is left of it is kept.
    void runOver(std::string_view text) {
        const std::size_t complete = completePrefix(text);
        if (!simdjson::validate_utf8(text.data(), complete)) {
            fail("The text is not valid UTF-8");
            return;
        }
        const std::size_t done = read(text.data(), 0, complete, true);
        if (phase == Phase::Failed)
            return;
        buffer.assign(text.substr(done));
        base += done;
        checked = complete - done;
        pos = 0;
    }
};

StreamReader::StreamReader(std::vector<std::string> path, ArrayElementConsumer& consumer)
    : d(std::make_unique<State>(std::move(path), consumer)) {}

StreamReader::~StreamReader() = default;

void StreamReader::feed(std::string_view text) {
    State& s = *d;
    s.total += text.size();
    if (s.head.size() < kLoggedHead)
        s.head.append(text.substr(0, kLoggedHead - s.head.size()));
    if (s.phase == State::Phase::Failed)
        return;
    if (s.pos == s.buffer.size()) {
        s.retryBytes = 0;
        s.runOver(text);
        return;
    }
    s.buffer.append(text);
    const std::size_t complete =
        s.checked + completePrefix(std::string_view(s.buffer).substr(s.checked));
    if (!simdjson::validate_utf8(s.buffer.data() + s.checked, complete - s.checked)) {
        s.fail("The text is not valid UTF-8");
        return;
    }
    s.checked = complete;
    if (s.checked - s.pos < s.retryBytes)
        return;
    s.retryBytes = 0;
    s.run(true);
}

JsonObjectV2 StreamReader::finish() {
    State& s = *d;
    if (s.total == 0)
        return JsonObjectV2(); // as an empty whole text
    if (s.phase != State::Phase::Failed) {
        if (s.checked != s.buffer.size())
            s.fail("The text is not valid UTF-8");
        else
            s.run(false);
    }
    if (s.phase != State::Phase::Failed && s.phase != State::Phase::Trailing)
        s.fail("Unexpected end of the text at byte " + std::to_string(s.total));
    if (s.phase == State::Phase::Failed) {
        internal::logParseFailure(s.failure, s.head, s.total);
        return JsonObjectV2();
    }
    return JsonObjectV2(s.root ? JsonValue(s.root) : std::move(s.value));
}

bool StreamReader::arrayStreamed() const {
    return d->streamed && d->phase != State::Phase::Failed;
}

std::uint64_t StreamReader::size() const {
    return d->total;
}

const std::string& StreamReader::failure() const {
    return d->failure;
}

} // namespace zq::json
