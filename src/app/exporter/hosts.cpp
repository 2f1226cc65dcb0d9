#include "app/exporter/hosts.h"

namespace zelv {

QStringList hostEntries() {
    return {QStringLiteral("localhost"), QStringLiteral(ZQ_TEST_SERVER_HOST " test"),
            QStringLiteral(ZQ_LIVE_SERVER_HOST " live")};
}

HostChoice splitHostEntry(const QString& entry) {
    QStringList pieces = entry.split(QLatin1Char(' '));
    return {pieces.first(), pieces.last()};
}

QString hostEntryForLabel(const QString& label) {
    for (const QString& entry : hostEntries())
        if (splitHostEntry(entry).label == label)
            return entry;
    return {};
}

QString restUrlForHost(const QString& host) {
    return QStringLiteral("http://") + host + QStringLiteral(":8181");
}

QString socketUrlForHost(const QString& host) {
    return QStringLiteral("ws://") + host + QStringLiteral(":8182/stomp");
}

} // namespace zelv
