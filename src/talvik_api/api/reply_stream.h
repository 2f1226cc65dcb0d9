#pragma once

#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "talvik_api/api/rest_wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

/// What a reply held whole may take on either road: its body, and the tree
/// made of it. The users list may be large for a caller that wants its tree
/// (the exporter reads it as it arrives instead); every other reply (the
/// sign-in, the customer, definitions, groups, the sign-out, error replies)
/// is small.
struct WholeReplyLimits {
    qint64 bodyBytes;
    std::size_t treeBytes;
};
WholeReplyLimits wholeReplyLimits(std::string_view address);

/// The reply object of a body held whole, for the request to `address`: text
/// that is not JSON gives an empty object (logged), as
/// JsonObjectV2::fromJsonBytes does; a body or tree past wholeReplyLimits()
/// fails with zq::Error "The reply to <address> could not be read: <why>",
/// and so does nesting too deep or a value too long: the message names the
/// limit.
zq::JsonObjectV2 readWholeReply(const std::string& address, QByteArrayView text);

/// Takes the body of one reply as it arrives, so that a large reply need not
/// be held whole, and gives the reply object at its end. Both roads feed it:
/// the REST gateway the HTTP body, the event bus the MESSAGE frame's body.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    /// A reply begins: its size in bytes when known (else -1) and the
    /// Content-Type that says its charset. A new attempt begins afresh.
    virtual void begin(qint64 expectedBytes, const QByteArray& contentType) = 0;
    /// The next bytes of the body.
    virtual void append(QByteArrayView bytes) = 0;
    /// The end of the body: the reply object, as the whole body would give it.
    virtual zq::JsonObjectV2 finish() = 0;
    /// Why the body of this attempt cannot be read, once that is known (the
    /// rest of it need not be fed then); else empty.
    virtual std::string failure() const { return {}; }
    /// Whether the body, at its end, was a valid beginning of a JSON text
    /// that did not end: what a cut connection leaves.
    virtual bool endedInsideValue() const { return false; }
};

/// Whether `body` (decoded by the charset of `contentType`) is a valid
/// beginning of a JSON text that does not end: what a connection cut in the
/// middle of a reply leaves.
bool endsInsideJsonValue(const QByteArray& body, const QByteArray& contentType);

/// A reply read as JSON while it arrives. The elements of the array at
/// `path` ("result", "objects" for a list reply) go one by one to a consumer
/// and are not kept: the reply object holds an empty list in their place.
/// The text is decoded by the charset rules of rest::decodeBody. Nothing it
/// does throws: a failure of the consumer is logged, and the reply then
/// counts as one that is not JSON (an empty object), as does a body longer
/// than limits::kMaxReplyBodyBytes; failure() says why.
class JsonReplyStream : public ReplyStream {
public:
    /// Bytes received so far and the expected total (-1 while unknown).
    using Progress = std::function<void(qint64 received, qint64 expected)>;

    JsonReplyStream(std::vector<std::string> path,
                    std::shared_ptr<zq::json::ArrayElementConsumer> consumer);
    ~JsonReplyStream() override;

    void setProgress(Progress progress) { m_progress = std::move(progress); }

    void begin(qint64 expectedBytes, const QByteArray& contentType) override;
    void append(QByteArrayView bytes) override;
    zq::JsonObjectV2 finish() override;

    /// Whether the last value at the path was an array, handed to the consumer.
    bool arrayStreamed() const;
    std::string failure() const override;
    bool endedInsideValue() const override { return m_endedInside; }
    qint64 received() const { return m_received; }
    qint64 expected() const { return m_expected; }

private:
    std::vector<std::string> m_path;
    std::shared_ptr<zq::json::ArrayElementConsumer> m_consumer;
    std::optional<rest::BodyDecoder> m_decoder;
    std::unique_ptr<zq::json::StreamReader> m_reader;
    Progress m_progress;
    qint64 m_received = 0;
    qint64 m_expected = -1;
    bool m_streamed = false;
    bool m_endedInside = false;
    std::string m_failure;       ///< why the reply could not be read, once it could not
    std::string m_readerFailure; ///< why the finished text was not JSON
};

} // namespace talvik
