#include "app/exporter/network_setup.h"

#include "talvik_api/api/network_settings.h"

#include <exception>

namespace zelv {

QString setUpNetwork(const QString& caFile) {
    try {
        auto settings = talvik::NetworkSettings::fromEnvironment();
        if (!caFile.isEmpty())
            settings.addCaCertificates(talvik::NetworkSettings::readCaFile(caFile));
        talvik::NetworkSettings::setCurrent(std::move(settings));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace zelv
