#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talvik {

class LocalApiEventBus;
class ZQApiUserModel;

/// What a fatal client error sends to the server: the signed-in user's and
/// customer's ids and the message (the details text plus a line break, with
/// its angle brackets made safe).
struct FatalErrorReport {
    std::string user;
    std::string customer;
    std::string message;
};

/// The error topic of the local bus.
///
/// FireFatalError hands a report to the reporter and then publishes a
/// FatalErrorEvent. The reporter is the seam to the server: whoever wires the
/// Talvik facade sets one that starts its LogClientException operation with
/// the report's "user", "customer" and "message", without waiting for it.
/// Until one is set, reports go nowhere (the event is still published).
class ErrorEventHandling {
public:
    using Reporter = std::function<void(const FatalErrorReport&)>;

    explicit ErrorEventHandling(LocalApiEventBus& bus) : m_bus(bus) {}

    /// Sets the reporter, and the user model whose user and customer go into
    /// each report (none: they are empty).
    void setReporter(Reporter reporter, std::shared_ptr<const ZQApiUserModel> user = {}) {
        m_reporter = std::move(reporter);
        m_user = std::move(user);
    }
    bool hasReporter() const { return bool(m_reporter); }

    /// Reports a fatal client error. Only `text` reaches the server; the
    /// title is not part of the report. The user and customer come from the
    /// user model given with the reporter (empty without one).
    /// A failing reporter is logged and does not stop the event.
    void FireFatalError(std::string_view title, std::string_view text);

    /// `text` with every "<" replaced by "«" and every ">" by "»".
    static std::string safeString(std::string_view text);

private:
    LocalApiEventBus& m_bus;
    Reporter m_reporter;
    std::shared_ptr<const ZQApiUserModel> m_user;
};

} // namespace talvik
