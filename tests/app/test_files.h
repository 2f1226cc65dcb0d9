#pragma once

// Reading back what a test made the programs write.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace zelv::test {

/// The whole file, or "<missing>" when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

/// The lines of a text, without the empty one after the last line end.
inline QList<QByteArray> lines(const QByteArray& text) {
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

} // namespace zelv::test
