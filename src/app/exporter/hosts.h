#pragma once

#include <QString>
#include <QStringList>

namespace zelv {

/// The server hosts an operator can choose, each one text: the host address,
/// a blank, and its label; "localhost" is both address and label.
QStringList hostEntries();

/// A host entry taken apart: the first piece before a blank is the address,
/// the last piece the label.
struct HostChoice {
    QString host;
    QString label;
};
HostChoice splitHostEntry(const QString& entry);

/// The entry whose label is `label`, or an empty text.
QString hostEntryForLabel(const QString& label);

} // namespace zelv
