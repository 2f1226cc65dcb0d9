/*
 * Splits the head of a request into its request line and headers, stopping at the first line it
 * cannot read, and looks headers up by lower-case name.
 */
#include "http_head.h"

namespace talvik::devserver {

QByteArray HttpHead::header(const QByteArray& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return {};
}

HttpHead HttpHead::parse(QByteArrayView bytes) {
    HttpHead head;
    const QList<QByteArray> lines = bytes.toByteArray().split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) {
        head.fault = BadRequestLine;
        return head;
    }
    head.method = start[0];
    head.target = start[1];
    head.version = start[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // Only the first colon divides, so "Host: a:80" gives "host" and "a:80". A line without a
        // name, a blank one included, is a fault.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            head.fault = BadHeaderLine;
            return head;
        }
        head.headers.append(
            {line.first(colon).trimmed().toLower(), line.sliced(colon + 1).trimmed()});
    }
    return head;
}

} // namespace talvik::devserver
