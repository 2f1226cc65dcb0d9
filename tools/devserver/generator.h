#pragma once

#include <QString>

namespace talvik::devserver {

/// What the users look like.
enum class DataShape {
    Rich, ///< about 500 bytes a user: names, login, region, e-mail, phone, dates, a description
    Lean, ///< about 240 bytes a user: only what a row needs, besides the record's identity
    Odd,  ///< odd values on purpose: empty texts, escapes, tabs and line breaks, scripts,
          ///< numbers and null where texts go, members missing or repeated
};

struct GeneratorOptions {
    QString output;
    DataShape shape = DataShape::Rich;
    qint64 users = 200000;
    qint64 groups = 5000;
    QString customer = QStringLiteral("ZELV");
    quint32 seed = 1;
    QByteArray demoPasswordHash; ///< hash for the account "demo"
};

/// Writes a large data set: one customer, the users, the groups, the metadata
/// definitions "regio" and "email" and a few others, and the account "demo".
/// Users vary like the sample: with and without region and e-mail, inactive
/// ones, several groups, in the given shape. Returns false with a message on
/// a write failure.
bool generateDataSet(const GeneratorOptions& options, QString* error);

} // namespace talvik::devserver
