/*
 * Gives the client its typed operations, each of which passes its address, its parameters and an
 * empty result to vertxRequest() and returns the task. The operation groups are built on one
 * shared, constant context. Fatal-error reports take a path of their own: a reporter set on the
 * local bus starts sendReport() without waiting, a process-wide counter tracks what is under way,
 * and a shared cancel source can end it. To shut down without waiting for slow reports, call
 * cancelReports() first and then await reportsSettled().
 */
#include "talvik_api/api/talvik.h"

#include "core/errors.h"
#include "core/in_flight.h"
#include "talvik_api/api/http.h"
#include "talvik_api/api/vertx_request.h"
#include "talvik_api/io/local_api_event_bus.h"

namespace talvik {

namespace {

// Order and duplicates are kept, and no ids give an empty list rather than null.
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

// Members are initialized in the order in which the class declares them, so m_context must stay
// declared ahead of the members built from it.
Talvik::Talvik(ClientContext context)
    : m_context(std::make_shared<const ClientContext>(std::move(context))),
      m_customerPersister(m_context), m_userPersister(m_context),
      m_metadataDefinitionPersister(m_context), m_userGroupPersister(m_context),
      m_authentication(m_context), m_systemRoutines(m_context) {}

namespace {

/// The reports sent whose outcome is still to come.
zq::InFlight& reports() {
    // Made at first use and shared by the whole process, so the count covers the reports of every
    // Talvik object.
    static zq::InFlight counter;
    return counter;
}
/// Ends the reports in flight; a new one replaces it after each cancel.
zq::CancelSource g_reportsCancel;

// Sends one report; its outcome is of no interest beyond ending it.
QCoro::Task<void> sendReport(ClientContext context,
                             SystemRoutinesLogClientExceptionParameters parameters) {
    // Lives in the coroutine's frame, so the report counts until the coroutine ends, by success or
    // by failure. The parameters are taken by value for the same reason: the reporter returns
    // while the request is still running.
    const zq::InFlight::Scope counted(reports());
    // Nobody awaits this task, so an exception has no one to go to and ends here. The token is
    // fetched as the report starts, which ties the report to the cancel source in force at that
    // moment.
    try {
        co_await vertxRequest(std::move(context), internal::SystemRoutines::kLogClientException,
                              std::move(parameters), SystemRoutinesLogClientExceptionResult(), true,
                              {}, g_reportsCancel.token());
    } catch (const std::exception&) {
    }
}

} // namespace

void Talvik::installFatalErrorReporter(const ClientContext& context) {
    // Checked first because the reporter is installed on the bus's own error handling.
    if (!context.localBus)
        throw zq::Error("Fatal-error reports need a context with a local bus");
    // Reports always go over the REST gateway: the reporter keeps only what
    // that road needs, not the local bus that holds it nor the event bus
    // client that holds the local bus.
    ClientContext road;
    road.configuration = context.configuration;
    road.userModel = context.userModel;
    road.http = context.http;
    // The lambda holds its own copy of `road`, so it does not depend on the caller's context
    // staying alive.
    context.localBus->errorEventHandling().setReporter(
        [road](const FatalErrorReport& report) {
            SystemRoutinesLogClientExceptionParameters parameters;
            parameters.setUser(report.user);
            parameters.setCustomer(report.customer);
            parameters.setMessage(report.message);
            // Started, not awaited.
            sendReport(road, std::move(parameters));
        },
        context.userModel);
}

int Talvik::reportsInFlight() {
    return reports().count();
}

void Talvik::cancelReports(const std::string& reason) {
    // The new source is in place before the old one is cancelled, so a report started during or
    // after the cancel gets a fresh token and is not ended by it.
    std::exchange(g_reportsCancel, zq::CancelSource()).cancel(reason);
}

// Waits without cancelling anything.
QCoro::Task<void> Talvik::reportsSettled() {
    return reports().settled();
}

namespace internal {

// Not a coroutine itself: it returns the task of vertxRequest(), and failures reach whoever awaits
// that task.
QCoro::Task<CustomerPersisterGetCustomerByNameResult>
CustomerPersister::GetCustomerByName(CustomerPersisterGetCustomerByNameParameters parameters,
                                     zq::CancelToken cancel) const {
    return vertxRequest(*m_context, kGetCustomerByName, std::move(parameters),
                        CustomerPersisterGetCustomerByNameResult(), false, {}, std::move(cancel));
}

// The one operation here that lets the caller supply a ReplyStream; the others pass an empty
// pointer. Its address is also the one to which wholeReplyLimits() grants the large limits.
QCoro::Task<UserPersisterGetUsersResult>
UserPersister::GetUsers(UserPersisterGetUsersParameters parameters,
                        std::shared_ptr<ReplyStream> stream, zq::CancelToken cancel) const {
    return vertxRequest(*m_context, kGetUsers, std::move(parameters), UserPersisterGetUsersResult(),
                        false, std::move(stream), std::move(cancel));
}

QCoro::Task<MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult>
MetadataDefinitionPersister::GetMetadataDefinitionsByIds(
    MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters parameters,
    zq::CancelToken cancel) const {
    return vertxRequest(*m_context, kGetMetadataDefinitionsByIds, std::move(parameters),
                        MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult(), false, {},
                        std::move(cancel));
}

QCoro::Task<UserGroupPersisterGetUserGroupsByIdsResult>
UserGroupPersister::GetUserGroupsByIds(UserGroupPersisterGetUserGroupsByIdsParameters parameters,
                                       zq::CancelToken cancel) const {
    return vertxRequest(*m_context, kGetUserGroupsByIds, std::move(parameters),
                        UserGroupPersisterGetUserGroupsByIdsResult(), false, {}, std::move(cancel));
}

QCoro::Task<AuthenticationLogoutResult>
Authentication::Logout(AuthenticationLogoutParameters parameters, zq::CancelToken cancel) const {
    return vertxRequest(*m_context, kLogout, std::move(parameters), AuthenticationLogoutResult(),
                        false, {}, std::move(cancel));
}

// Sends to the same address as sendReport(), but the caller awaits it, sees its failure and
// supplies the cancel token. It is not entered in the counter here, so reportsSettled() does not
// wait for it and cancelReports() does not end it.
QCoro::Task<SystemRoutinesLogClientExceptionResult>
SystemRoutines::LogClientException(SystemRoutinesLogClientExceptionParameters parameters,
                                   zq::CancelToken cancel) const {
    return vertxRequest(*m_context, kLogClientException, std::move(parameters),
                        SystemRoutinesLogClientExceptionResult(), true, {}, std::move(cancel));
}

} // namespace internal

} // namespace talvik
