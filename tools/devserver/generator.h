#pragma once

#include <QString>

namespace talvik::devserver {

struct GeneratorOptions {
    QString output;
    qint64 users = 200000;
    qint64 groups = 5000;
    QString customer = QStringLiteral("ZELV");
    quint32 seed = 1;
    QByteArray demoPasswordHash; ///< hash for the account "demo"
};

/// Writes a large data set: one customer, the users, the groups, the metadata
/// definitions "regio" and "email" and a few others, and the account "demo".
/// Users vary like the sample: with and without region and e-mail, inactive
/// ones, several groups. Returns false with a message on a write failure.
bool generateDataSet(const GeneratorOptions& options, QString* error);

} // namespace talvik::devserver
