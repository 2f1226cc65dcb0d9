/*
 * Builds the TLS trust afresh at each call, from the environment's settings plus certificate
 * files. The files of the last setUpNetwork() are kept, so a host's own file is added to those and
 * not to an earlier host's.
 */
#include "app/exporter/network_setup.h"

#include "talvik_api/api/network_settings.h"

#include <exception>

namespace zelv {

namespace {

QStringList& baseCaFiles() {
    static QStringList files;
    return files;
}

QString apply(const QStringList& caFiles) {
    try {
        auto settings = talvik::NetworkSettings::fromEnvironment();
        for (const QString& caFile : caFiles)
            if (!caFile.isEmpty())
                settings.addCaCertificates(talvik::NetworkSettings::readCaFile(caFile));
        // Reached only when every file was read; a failure before it replaces nothing.
        talvik::NetworkSettings::setCurrent(std::move(settings));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

QString setUpNetwork(const QStringList& caFiles) {
    baseCaFiles() = caFiles;
    return apply(caFiles);
}

QString setUpNetworkForHost(const QString& caFile) {
    return apply(baseCaFiles() + QStringList{caFile});
}

} // namespace zelv
