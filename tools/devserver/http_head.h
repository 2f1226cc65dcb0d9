#pragma once

// The head of an HTTP/1.x request, as both servers of the dev server read it.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace talvik::devserver {

struct HttpHead {
    /// What made a head unreadable; the fields read before it are kept.
    enum Fault { None, BadRequestLine, BadHeaderLine };

    Fault fault = None;
    QByteArray method;
    QByteArray target;
    QByteArray version;                           ///< "HTTP/1.x"
    QList<QPair<QByteArray, QByteArray>> headers; ///< names in lower case

    /// The first header of that (lower-case) name, or empty.
    QByteArray header(const QByteArray& lowerName) const;

    /// Reads a request line and its header lines, without the blank line
    /// that ends them.
    static HttpHead parse(QByteArrayView head);
};

} // namespace talvik::devserver
