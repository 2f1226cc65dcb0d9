#pragma once

#include "talvik_api/interfaces/i_configuration.h"

#include <QCommandLineParser>
#include <QString>
#include <memory>

namespace talvik::ui {

/// The application's configuration: the server URLs come from the options
/// parsed for the chosen host, or, before any host was chosen, from the
/// defaults that point at the maker's test server.
class Configuration : public talvik::IConfiguration {
public:
    explicit Configuration(bool useRestApi = false) : m_useRestApi(useRestApi) {}

    /// The parsed options "rest" and "socket"; null until a host was parsed.
    std::shared_ptr<const QCommandLineParser> parsedOptions() const { return m_parsedOptions; }
    /// Replaces the parsed options; every URL read afterwards follows them.
    void setParsedOptions(std::shared_ptr<const QCommandLineParser> options) {
        m_parsedOptions = std::move(options);
    }

    /// The option "rest" when parsed, else the test server over https; as URL text.
    QString restUrl() const override;
    /// The option "socket" when parsed, else the test server over wss on port
    /// 8182 at "/stomp"; with its query emptied, so that the URL ends in "?".
    /// The session never goes in the URL (where proxies and server logs would
    /// keep it): it travels in the "sessionId" header of the WebSocket
    /// handshake and of the STOMP CONNECT frame, from the ZQApiUserModel that
    /// the sign-in fills.
    QString socketUrl() const override;
    bool useRestApi() const override { return m_useRestApi; }
    void setUseRestApi(bool useRestApi) override { m_useRestApi = useRestApi; }

    static QString defaultRestUrl();
    static QString defaultSocketUrl();

    /// Parses the two server options for a host: "--rest=http://<host>:8181"
    /// and "--socket=ws://<host>:8182/stomp".
    static std::shared_ptr<const QCommandLineParser> parseServerOptions(const QString& host);
    /// Parses the two server options "--rest=<restUrl>" and "--socket=<socketUrl>".
    static std::shared_ptr<const QCommandLineParser> parseServerOptions(const QString& restUrl,
                                                                        const QString& socketUrl);

    /// The server's REST gateway and STOMP endpoint on a host.
    static QString restUrlForHost(const QString& host);
    static QString socketUrlForHost(const QString& host);

private:
    QString optionValue(const QString& name) const;

    std::shared_ptr<const QCommandLineParser> m_parsedOptions;
    bool m_useRestApi;
};

/// Parses the server URLs for `host` into the configuration registered under
/// talvik::IConfiguration, replacing any earlier result. Throws zq::Error when
/// the registered configuration is not a Configuration.
void initConfiguration(const QString& host);

} // namespace talvik::ui
