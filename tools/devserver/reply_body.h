#pragma once

#include <QByteArray>
#include <vector>

namespace talvik::devserver {

/// A reply body held as pieces that share the bytes of the data set, so a
/// large reply is written out piece by piece and never copied as a whole.
class ReplyBody {
public:
    ReplyBody() = default;
    ReplyBody(QByteArray text) { append(std::move(text)); }

    void append(QByteArray piece) {
        m_size += piece.size();
        m_pieces.push_back(std::move(piece));
    }
    void reserve(std::size_t pieces) { m_pieces.reserve(pieces); }

    qsizetype size() const { return m_size; }
    const std::vector<QByteArray>& pieces() const { return m_pieces; }
    /// The pieces, taken out of the body.
    std::vector<QByteArray> takePieces() && {
        m_size = 0;
        return std::move(m_pieces);
    }

    /// Appends every piece to the target (which the caller has reserved).
    void appendTo(QByteArray& target) const {
        for (const QByteArray& piece : m_pieces)
            target.append(piece);
    }
    QByteArray toByteArray() const {
        QByteArray out;
        out.reserve(m_size);
        appendTo(out);
        return out;
    }

private:
    std::vector<QByteArray> m_pieces;
    qsizetype m_size = 0;
};

/// The text as a JSON string literal, quotes included. The text is taken as
/// UTF-8 and kept as it is, apart from the characters JSON requires escaped.
QByteArray jsonString(const QByteArray& text);

/// {"status":"error","message":<message>}
QByteArray errorReply(const QByteArray& message);

} // namespace talvik::devserver
