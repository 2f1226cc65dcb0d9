#include "app/exporter/hosts.h"

#include "talvik_ui/core/hosts.h"

namespace zelv {

QStringList hostEntries() {
    auto text = [](std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); };
    return {text(talvik::ui::hosts::localhost), text(talvik::ui::hosts::testServer) + " test",
            text(talvik::ui::hosts::liveServer) + " live"};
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

} // namespace zelv
