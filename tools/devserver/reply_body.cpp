/*
 * Builds JSON text byte by byte: jsonString() escapes one string, and errorReply() wraps its
 * result in a fixed object.
 */
#include "reply_body.h"

namespace talvik::devserver {

QByteArray jsonString(const QByteArray& text) {
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size() + 2);
    out.append('"');
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters below; unsigned, they are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (u < 0x20) {
                out.append("\\u00");
                out.append(hex[u >> 4]);
                out.append(hex[u & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
    return out;
}

QByteArray errorReply(const QByteArray& message) {
    return R"({"status":"error","message":)" + jsonString(message) + '}';
}

} // namespace talvik::devserver
