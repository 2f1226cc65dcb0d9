#pragma once

#include "talvik_api/interfaces/i_configuration.h"

#include <QString>

namespace zq::test {

/// A configuration whose URLs are set by hand, for tests and benchmarks that
/// run against a server of their own. The defaults point at a closed port.
class FixedConfiguration : public talvik::IConfiguration {
public:
    QString rest = QStringLiteral("http://127.0.0.1:9");
    QString socket = QStringLiteral("ws://127.0.0.1:9/stomp");
    bool restMode = false;
    bool restForLarge = true;

    QString restUrl() const override { return rest; }
    QString socketUrl() const override { return socket; }
    bool useRestApi() const override { return restMode; }
    void setUseRestApi(bool v) override { restMode = v; }
    bool restForLargeRequests() const override { return restForLarge; }
};

} // namespace zq::test
