#include "talvik_api/api/talvik.h"

#include "core/in_flight.h"
#include "core/service_registry.h"
#include "talvik_api/api/http.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/io/local_api_event_bus.h"

namespace talvik {

namespace {

zq::JsonValue stringList(const std::vector<std::string>& values) {
    zq::JsonList list;
    list.reserve(values.size());
    for (const auto& v : values)
        list.emplace_back(v);
    return zq::JsonValue(std::move(list));
}

} // namespace

void MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters::setMetadataDefinitions(
    const std::vector<std::string>& ids) {
    json.set("metadataDefinitions", stringList(ids));
}

void UserGroupPersisterGetUserGroupsByIdsParameters::setUserGroups(
    const std::vector<std::string>& ids) {
    json.set("userGroups", stringList(ids));
}

Talvik::Talvik(std::shared_ptr<HttpTransport> http)
    : m_http(http ? std::move(http) : HttpTransport::shared()), m_customerPersister(m_http),
      m_userPersister(m_http), m_metadataDefinitionPersister(m_http), m_userGroupPersister(m_http),
      m_authentication(m_http), m_systemRoutines(m_http) {}

std::shared_ptr<Talvik> Talvik::singleton() {
    static auto instance = std::make_shared<Talvik>();
    return instance;
}

namespace {

/// The reports sent whose outcome is still to come.
zq::InFlight& reports() {
    static zq::InFlight counter;
    return counter;
}
/// Ends the reports in flight; a new one replaces it after each cancel.
zq::CancelSource g_reportsCancel;

// Sends one report; its outcome is of no interest beyond ending it.
QCoro::Task<void> sendReport(std::shared_ptr<Talvik> facade,
                             SystemRoutinesLogClientExceptionParameters parameters) {
    const zq::InFlight::Scope counted(reports());
    try {
        co_await facade->SystemRoutines().LogClientException(std::move(parameters),
                                                             g_reportsCancel.token());
    } catch (const std::exception&) {
    }
}

} // namespace

void Talvik::installFatalErrorReporter(LocalApiEventBus& bus) {
    bus.errorEventHandling().setReporter([](const FatalErrorReport& report) {
        auto& registry = zq::ServiceRegistry::instance();
        auto facade = registry.isRegistered<Talvik>() ? registry.get<Talvik>() : singleton();
        SystemRoutinesLogClientExceptionParameters parameters;
        parameters.setUser(report.user);
        parameters.setCustomer(report.customer);
        parameters.setMessage(report.message);
        // Started, not awaited.
        sendReport(std::move(facade), std::move(parameters));
    });
}

int Talvik::reportsInFlight() {
    return reports().count();
}

void Talvik::cancelReports(const std::string& reason) {
    std::exchange(g_reportsCancel, zq::CancelSource()).cancel(reason);
}

QCoro::Task<void> Talvik::reportsSettled() {
    return reports().settled();
}

namespace internal {

QCoro::Task<CustomerPersisterGetCustomerByNameResult>
CustomerPersister::GetCustomerByName(CustomerPersisterGetCustomerByNameParameters parameters,
                                     zq::CancelToken cancel) const {
    return vertxRequest(kGetCustomerByName, std::move(parameters),
                        CustomerPersisterGetCustomerByNameResult(), false, {}, std::move(cancel),
                        m_http);
}

QCoro::Task<UserPersisterGetUsersResult>
UserPersister::GetUsers(UserPersisterGetUsersParameters parameters,
                        std::shared_ptr<ReplyStream> stream, zq::CancelToken cancel) const {
    return vertxRequest(kGetUsers, std::move(parameters), UserPersisterGetUsersResult(), false,
                        std::move(stream), std::move(cancel), m_http);
}

QCoro::Task<MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult>
MetadataDefinitionPersister::GetMetadataDefinitionsByIds(
    MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters parameters,
    zq::CancelToken cancel) const {
    return vertxRequest(kGetMetadataDefinitionsByIds, std::move(parameters),
                        MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult(), false, {},
                        std::move(cancel), m_http);
}

QCoro::Task<UserGroupPersisterGetUserGroupsByIdsResult>
UserGroupPersister::GetUserGroupsByIds(UserGroupPersisterGetUserGroupsByIdsParameters parameters,
                                       zq::CancelToken cancel) const {
    return vertxRequest(kGetUserGroupsByIds, std::move(parameters),
                        UserGroupPersisterGetUserGroupsByIdsResult(), false, {}, std::move(cancel),
                        m_http);
}

QCoro::Task<AuthenticationLogoutResult>
Authentication::Logout(AuthenticationLogoutParameters parameters, zq::CancelToken cancel) const {
    return vertxRequest(kLogout, std::move(parameters), AuthenticationLogoutResult(), false, {},
                        std::move(cancel), m_http);
}

QCoro::Task<SystemRoutinesLogClientExceptionResult>
SystemRoutines::LogClientException(SystemRoutinesLogClientExceptionParameters parameters,
                                   zq::CancelToken cancel) const {
    return vertxRequest(kLogClientException, std::move(parameters),
                        SystemRoutinesLogClientExceptionResult(), true, {}, std::move(cancel),
                        m_http);
}

} // namespace internal

} // namespace talvik
