/*
 * Turns the body of a reply into its JSON object, either whole, under limits chosen by the
 * request's address, or in pieces as it arrives. In pieces, the bytes pass through a charset
 * decoder into a JSON reader, which hands the elements of one array to a consumer. begin() makes
 * that pair and finish() releases it, so bytes appended after finish() start a new attempt. What
 * decoding or reading throws on that path is kept as text and stops further reading, whereas the
 * whole-body path throws a body or tree past its limits to the caller.
 */
#include "talvik_api/api/reply_stream.h"

#include "core/errors.h"
#include "core/limits.h"
#include "core/logger.h"
#include "talvik_api/api/talvik.h"

namespace talvik {

// An address without a case of its own falls to the small limits, so a new operation with large
// replies needs one here.
WholeReplyLimits wholeReplyLimits(std::string_view address) {
    if (address == internal::UserPersister::kGetUsers)
        return {zq::limits::kMaxReplyBodyBytes, std::size_t(zq::limits::kMaxUsersTreeBytes)};
    return {zq::limits::kMaxSmallReplyBodyBytes, std::size_t(zq::limits::kMaxJsonTreeBytes)};
}

zq::JsonObjectV2 readWholeReply(const std::string& address, QByteArrayView text) {
    const WholeReplyLimits limits = wholeReplyLimits(address);
    const auto unreadable = [&address](const std::string& why) {
        return zq::Error("The reply to " + address + " could not be read: " + why);
    };
    // The size is checked before parsing, so an oversized body costs no tree.
    if (text.size() > limits.bodyBytes)
        throw unreadable("a reply body larger than " + zq::limits::sizeText(limits.bodyBytes));
    // Answered before the parser runs, so an empty body leaves no parse failure in the log.
    if (text.isEmpty())
        return zq::JsonObjectV2();
    const std::string_view bytes(text.data(), std::size_t(text.size()));
    try {
        return zq::JsonObjectV2(zq::json::parse(bytes.data(), bytes.size(), limits.treeBytes));
    } catch (const zq::json::JsonParseError& error) {
        // Both kinds of failure are logged, but only a limit reaches the caller as an error; plain
        // bad syntax ends as an empty object.
        zq::json::internal::logParseFailure(error.what(), bytes, bytes.size());
        if (zq::json::isLimitFailure(error.what()))
            throw unreadable(error.what());
        return zq::JsonObjectV2();
    }
}

namespace {

/// Reads past each element of the streamed array.
struct SkipElements : zq::json::ArrayElementConsumer {
    void restart() override {}
    void element(zq::json::ElementReader& reader) override { reader.skipValue(); }
};

} // namespace

// Runs the body through a throwaway stream whose elements are skipped, and keeps just the verdict
// of finish(). A text that failed before its end gives false.
bool endsInsideJsonValue(const QByteArray& body, const QByteArray& contentType) {
    JsonReplyStream check({"result", "objects"}, std::make_shared<SkipElements>());
    check.begin(qint64(body.size()), contentType);
    check.append(body);
    (void)check.finish();
    return check.endedInsideValue();
}

JsonReplyStream::JsonReplyStream(std::vector<std::string> path,
                                 std::shared_ptr<zq::json::ArrayElementConsumer> consumer)
    : m_path(std::move(path)), m_consumer(std::move(consumer)) {}

JsonReplyStream::~JsonReplyStream() = default;

void JsonReplyStream::begin(qint64 expectedBytes, const QByteArray& contentType) {
    m_decoder.emplace(contentType);
    // The reader works on *m_consumer, so the consumer must not be null.
    m_reader = std::make_unique<zq::json::StreamReader>(m_path, *m_consumer);
    m_consumer->restart();
    m_received = 0;
    m_expected = expectedBytes;
    m_streamed = false;
    m_endedInside = false;
    m_failure.clear();
    m_readerFailure.clear();
    if (m_progress)
        m_progress(m_received, m_expected);
}

void JsonReplyStream::append(QByteArrayView bytes) {
    // Without begin() the size is unknown and the empty Content-Type makes the decoder read
    // ISO-8859-1.
    if (!m_reader)
        begin(-1, {});
    m_received += bytes.size();
    static_assert(zq::limits::kMaxReplyBodyBytes == qint64(4) << 30, "the message names the limit");
    // Tested before feeding, so the piece that crosses the limit is not read. Counting and
    // progress go on after a failure.
    if (m_received > zq::limits::kMaxReplyBodyBytes && m_failure.empty())
        m_failure = "a reply body larger than 4 GiB";
    if (m_failure.empty() && m_reader->failure().empty()) {
        // Reading must not fail the network code that feeds it: a failure is
        // kept, and the reply then counts as one that is not JSON.
        try {
            const QByteArrayView text = m_decoder->decode(bytes);
            m_reader->feed(std::string_view(text.data(), std::size_t(text.size())));
        } catch (const std::exception& e) {
            m_failure = e.what();
        }
    }
    if (m_progress)
        m_progress(m_received, m_expected);
}

zq::JsonObjectV2 JsonReplyStream::finish() {
    if (!m_reader)
        begin(-1, {});
    zq::JsonObjectV2 reply;
    if (m_failure.empty()) {
        try {
            // The decoder may still hold the start of a cut character; its text must reach the
            // reader before the reader finishes.
            const QByteArrayView rest = m_decoder->finish();
            m_reader->feed(std::string_view(rest.data(), std::size_t(rest.size())));
            // Text that was fine up to its end, and failed only there, ends
            // inside a value.
            const bool fineSoFar = m_reader->failure().empty();
            reply = m_reader->finish(); // logs why the text is not JSON
            m_streamed = m_reader->arrayStreamed();
            // Copied because the reader is released below, and failure() then answers from this
            // copy.
            m_readerFailure = m_reader->failure();
            m_endedInside = fineSoFar && !m_readerFailure.empty();
        } catch (const std::exception& e) {
            m_failure = e.what();
        }
    }
    if (!m_failure.empty()) {
        zq::Logger::named("JsonReplyStream").severe("The reply could not be read", m_failure);
        // Elements may already have gone to the consumer, so it is told to start over. Text that
        // is merely not JSON leaves m_failure empty and does not come through here.
        m_consumer->restart();
        reply = zq::JsonObjectV2();
        m_streamed = false;
    }
    m_reader.reset();
    m_decoder.reset();
    return reply;
}

bool JsonReplyStream::arrayStreamed() const {
    return m_streamed;
}

std::string JsonReplyStream::failure() const {
    if (!m_failure.empty())
        return m_failure;
    if (m_reader)
        return m_reader->failure();
    return m_readerFailure;
}

} // namespace talvik
