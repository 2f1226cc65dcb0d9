/*
 * Works out the REST and socket URLs each time they are read, from the parsed options where they
 * are set and from the test server otherwise. parseServerOptions writes the URLs of a host as
 * command-line arguments and parses them, and initConfiguration puts that parser into the
 * registered configuration. Nothing is cached, so a URL read before initConfiguration keeps its
 * old value and has to be read again.
 */
#include "talvik_ui/core/configuration.h"

#include "core/errors.h"
#include "core/service_registry.h"
#include "talvik_ui/core/server_host_names.h"

#include <QUrl>

namespace talvik::ui {

namespace {

// These names both define the options and look them up. The argument texts in parseServerOptions
// spell them out again and must change with them.
const QString kRestOption = QStringLiteral("rest");
const QString kSocketOption = QStringLiteral("socket");

QString testServerHost() {
    return QString::fromUtf8(hosts::testServer.data(), qsizetype(hosts::testServer.size()));
}

} // namespace

QString Configuration::defaultRestUrl() {
    return QStringLiteral("https://") + testServerHost();
}

QString Configuration::defaultSocketUrl() {
    return QStringLiteral("wss://") + testServerHost() + QStringLiteral(":8182/stomp");
}

QString Configuration::optionValue(const QString& name) const {
    if (m_parsedOptions && m_parsedOptions->isSet(name))
        return m_parsedOptions->value(name);
    // Null, not merely empty, is what makes restUrl and socketUrl fall back to their defaults.
    return {};
}

QString Configuration::restUrl() const {
    QString value = optionValue(kRestOption);
    if (value.isNull())
        value = defaultRestUrl();
    return QUrl(value).toString();
}

QString Configuration::socketUrl() const {
    QString value = optionValue(kSocketOption);
    if (value.isNull())
        value = defaultSocketUrl();
    QUrl url(value);
    // An empty but set query keeps its "?"; a null one would drop it. A query
    // given with the option goes too.
    url.setQuery(QStringLiteral(""));
    return url.toString();
}

QString Configuration::restUrlForHost(const QString& host) {
    return QStringLiteral("http://") + host + QStringLiteral(":8181");
}

QString Configuration::socketUrlForHost(const QString& host) {
    return QStringLiteral("ws://") + host + QStringLiteral(":8182/stomp");
}

std::shared_ptr<const QCommandLineParser> Configuration::parseServerOptions(const QString& host) {
    return parseServerOptions(restUrlForHost(host), socketUrlForHost(host));
}

std::shared_ptr<const QCommandLineParser>
Configuration::parseServerOptions(const QString& restUrl, const QString& socketUrl) {
    auto parser = std::make_shared<QCommandLineParser>();
    // The value name in the last argument makes the option take a value; without it the parser
    // would reject "--rest=" followed by a URL.
    parser->addOption(QCommandLineOption({QStringLiteral("r"), kRestOption},
                                         QStringLiteral("Base URL of the REST gateway"),
                                         QStringLiteral("url")));
    parser->addOption(QCommandLineOption({QStringLiteral("s"), kSocketOption},
                                         QStringLiteral("URL of the STOMP endpoint"),
                                         QStringLiteral("url")));
    // The first argument stands for the program name, which the parser skips.
    parser->parse({QStringLiteral("configuration"), QStringLiteral("--rest=") + restUrl,
                   QStringLiteral("--socket=") + socketUrl});
    return parser;
}

void initConfiguration(const QString& host) {
    auto configuration = std::dynamic_pointer_cast<Configuration>(
        zq::ServiceRegistry::instance().get<talvik::IConfiguration>());
    if (!configuration)
        throw zq::Error("The registered configuration cannot take parsed options");
    configuration->setParsedOptions(Configuration::parseServerOptions(host));
}

} // namespace talvik::ui
