#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace zq::test {

/// Stands in for the system's opener: records the URLs it is asked to open.
/// Register it with QDesktopServices::setUrlHandler(scheme, &opener, "openUrl").
class FakeOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void openUrl(const QUrl& url) { opened << url; }
};

} // namespace zq::test
