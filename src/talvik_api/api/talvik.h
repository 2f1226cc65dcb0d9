#pragma once

// Typed access to the Talvik server's operations.
//
// Usage, from a coroutine:
//
//     auto talvik = std::make_shared<talvik::Talvik>(
//         talvik::ClientContext::create(configuration));
//     // ... sign in, put the session into talvik->context().userModel and
//     // connect talvik->context().eventBus ...
//     talvik::CustomerPersisterGetCustomerByNameParameters p;
//     p.setName("ZELV");
//     auto customer = co_await talvik->CustomerPersister().GetCustomerByName(p);
//     std::string rid = customer.recordId();
//
// Every operation returns a QCoro::Task that starts at once (it need not be
// awaited to be sent) and completes with the operation's result, or fails
// with the exceptions listed at talvik::vertxRequest (ErrorResult for an
// error reply). Each takes an optional zq::CancelToken that ends it with
// zq::CancelledError. Parameters and results are thin views over one
// zq::JsonObjectV2 (`json`); copies share it.

#include "core/cancellation.h"
#include "talvik_api/api/client_context.h"
#include "talvik_api/api/parameters.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace talvik {

class HttpTransport;
class LocalApiEventBus;
class ReplyStream;

// Parameters.

class CustomerPersisterGetCustomerByNameParameters : public Parameters {
public:
    CustomerPersisterGetCustomerByNameParameters() = default;
    explicit CustomerPersisterGetCustomerByNameParameters(zq::JsonObjectV2 object)
        : Parameters(std::move(object)) {}
    const char* className() const override {
        return "CustomerPersisterGetCustomerByNameParameters";
    }
    /// "name": the customer's name.
    void setName(const std::string& name) { json.set("name", name); }
};

class UserPersisterGetUsersParameters : public Parameters {
public:
    UserPersisterGetUsersParameters() = default;
    explicit UserPersisterGetUsersParameters(zq::JsonObjectV2 object)
        : Parameters(std::move(object)) {}
    const char* className() const override { return "UserPersisterGetUsersParameters"; }
    /// "customer": the customer's record identifier.
    void setCustomer(const std::string& customer) { json.set("customer", customer); }
    /// "_lazy".
    void setLazy(bool lazy) { json.set("_lazy", lazy); }
};

class MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters : public Parameters {
public:
    MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters() = default;
    explicit MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters(
        zq::JsonObjectV2 object)
        : Parameters(std::move(object)) {}
    const char* className() const override {
        return "MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters";
    }
    /// "metadataDefinitions": metadata definition identifiers.
    void setMetadataDefinitions(const std::vector<std::string>& ids);
};

class UserGroupPersisterGetUserGroupsByIdsParameters : public Parameters {
public:
    UserGroupPersisterGetUserGroupsByIdsParameters() = default;
    explicit UserGroupPersisterGetUserGroupsByIdsParameters(zq::JsonObjectV2 object)
        : Parameters(std::move(object)) {}
    const char* className() const override {
        return "UserGroupPersisterGetUserGroupsByIdsParameters";
    }
    /// "userGroups": user group identifiers.
    void setUserGroups(const std::vector<std::string>& ids);
};

class AuthenticationLogoutParameters : public Parameters {
public:
    AuthenticationLogoutParameters() = default;
    explicit AuthenticationLogoutParameters(zq::JsonObjectV2 object)
        : Parameters(std::move(object)) {}
    const char* className() const override { return "AuthenticationLogoutParameters"; }
    /// "sessionId": the session to end.
    void setSessionId(const std::string& sessionId) { json.set("sessionId", sessionId); }
};

class SystemRoutinesLogClientExceptionParameters : public Parameters {
public:
    SystemRoutinesLogClientExceptionParameters() = default;
    explicit SystemRoutinesLogClientExceptionParameters(zq::JsonObjectV2 object)
        : Parameters(std::move(object)) {}
    const char* className() const override { return "SystemRoutinesLogClientExceptionParameters"; }
    /// "user": the signed-in user's identifier.
    void setUser(const std::string& user) { json.set("user", user); }
    /// "customer": the signed-in user's customer identifier.
    void setCustomer(const std::string& customer) { json.set("customer", customer); }
    /// "message": the failure report.
    void setMessage(const std::string& message) { json.set("message", message); }
    std::string message() const { return json.getString("message"); }
};

// Results.

/// Reads "objects": a new list of the JSON objects it holds each time (the
/// same instances on every read); empty when missing or null. Throws
/// zq::JsonTypeError when it is not a list of objects.
std::vector<zq::JsonObjectV2> objectsOf(const zq::JsonObjectV2& json);

class CustomerPersisterGetCustomerByNameResult : public Result {
public:
    CustomerPersisterGetCustomerByNameResult() = default;
    /// "@rid": the customer record's identifier, "" when absent.
    std::string recordId() const { return json.getString("@rid"); }
};

class UserPersisterGetUsersResult : public Result {
public:
    UserPersisterGetUsersResult() = default;
    std::vector<zq::JsonObjectV2> objects() const { return objectsOf(json); }
};

class MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult : public Result {
public:
    MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult() = default;
    std::vector<zq::JsonObjectV2> objects() const { return objectsOf(json); }
};

class UserGroupPersisterGetUserGroupsByIdsResult : public Result {
public:
    UserGroupPersisterGetUserGroupsByIdsResult() = default;
    std::vector<zq::JsonObjectV2> objects() const { return objectsOf(json); }
};

class AuthenticationLogoutResult : public Result {
public:
    AuthenticationLogoutResult() = default;
};

class SystemRoutinesLogClientExceptionResult : public Result {
public:
    SystemRoutinesLogClientExceptionResult() = default;
};

// Services: one instance each per facade, reached through it.

namespace internal {

/// What a service's operations go through: its facade's context.
class Service {
public:
    explicit Service(std::shared_ptr<const ClientContext> context)
        : m_context(std::move(context)) {}

protected:
    std::shared_ptr<const ClientContext> m_context;
};

class CustomerPersister : public Service {
public:
    using Service::Service;
    static constexpr const char* kGetCustomerByName = "zq.customer.persister.get.customer.by.name";
    QCoro::Task<CustomerPersisterGetCustomerByNameResult>
    GetCustomerByName(CustomerPersisterGetCustomerByNameParameters parameters,
                      zq::CancelToken cancel = {}) const;
};

class UserPersister : public Service {
public:
    using Service::Service;
    static constexpr const char* kGetUsers = "zq.user.persister.get.users";
    /// With a `stream`, the reply's body goes there as it arrives (for a users
    /// list too large to hold as a tree: the stream keeps what it needs).
    QCoro::Task<UserPersisterGetUsersResult>
    GetUsers(UserPersisterGetUsersParameters parameters,
             std::shared_ptr<ReplyStream> stream = {}, zq::CancelToken cancel = {}) const;
};

class MetadataDefinitionPersister : public Service {
public:
    using Service::Service;
    static constexpr const char* kGetMetadataDefinitionsByIds =
        "zq.metadata.definition.persister.get.metadatadefinitions.by.ids";
    QCoro::Task<MetadataDefinitionPersisterGetMetadataDefinitionsByIdsResult>
    GetMetadataDefinitionsByIds(
        MetadataDefinitionPersisterGetMetadataDefinitionsByIdsParameters parameters,
        zq::CancelToken cancel = {}) const;
};

class UserGroupPersister : public Service {
public:
    using Service::Service;
    static constexpr const char* kGetUserGroupsByIds =
        "zq.user.group.persister.get.user.groups.by.ids";
    QCoro::Task<UserGroupPersisterGetUserGroupsByIdsResult>
    GetUserGroupsByIds(UserGroupPersisterGetUserGroupsByIdsParameters parameters,
                       zq::CancelToken cancel = {}) const;
};

class Authentication : public Service {
public:
    using Service::Service;
    static constexpr const char* kLogout = "zq.authentication.logout";
    QCoro::Task<AuthenticationLogoutResult> Logout(AuthenticationLogoutParameters parameters,
                                                   zq::CancelToken cancel = {}) const;
};

class SystemRoutines : public Service {
public:
    using Service::Service;
    static constexpr const char* kLogClientException = "zq.system.routines.log.client.exception";
    /// Always over the REST gateway, so that a failure can be reported while
    /// the WebSocket is down.
    QCoro::Task<SystemRoutinesLogClientExceptionResult>
    LogClientException(SystemRoutinesLogClientExceptionParameters parameters,
                       zq::CancelToken cancel = {}) const;
};

} // namespace internal

/// The facade: one accessor per server service, over the ClientContext it
/// owns. Every operation goes through that context: its configuration, its
/// session's user model, its event bus client and its transport, and no
/// other. The application makes one and wires it itself; any number may live
/// side by side, each for a context of its own.
class Talvik {
public:
    /// Its operations go through `context`; an empty transport there means
    /// HttpTransport::shared().
    explicit Talvik(ClientContext context);

    /// What its operations go through.
    const ClientContext& context() const { return *m_context; }
    /// The transport its operations' REST road goes through.
    std::shared_ptr<HttpTransport> http() const { return m_context->transport(); }

    /// Makes the fatal-error reports of `context`'s local bus reach the
    /// server: sets the error topic's reporter to start
    /// SystemRoutines().LogClientException with the report's "user",
    /// "customer" (both from `context`'s user model) and "message" (in that
    /// order), over `context`'s REST gateway, without waiting for it and
    /// ignoring its outcome.
    static void installFatalErrorReporter(const ClientContext& context);
    /// The number of reports sent by that reporter whose outcome is still to
    /// come; a program that ends waits (bounded) for them.
    static int reportsInFlight();
    /// Completes once no report is in flight.
    static QCoro::Task<void> reportsSettled();
    /// Ends the reports in flight (their failure is of no interest).
    static void cancelReports(const std::string& reason);

    const internal::CustomerPersister& CustomerPersister() const { return m_customerPersister; }
    const internal::UserPersister& UserPersister() const { return m_userPersister; }
    const internal::MetadataDefinitionPersister& MetadataDefinitionPersister() const {
        return m_metadataDefinitionPersister;
    }
    const internal::UserGroupPersister& UserGroupPersister() const {
        return m_userGroupPersister;
    }
    const internal::Authentication& Authentication() const { return m_authentication; }
    const internal::SystemRoutines& SystemRoutines() const { return m_systemRoutines; }

private:
    std::shared_ptr<const ClientContext> m_context;
    internal::CustomerPersister m_customerPersister;
    internal::UserPersister m_userPersister;
    internal::MetadataDefinitionPersister m_metadataDefinitionPersister;
    internal::UserGroupPersister m_userGroupPersister;
    internal::Authentication m_authentication;
    internal::SystemRoutines m_systemRoutines;
};

} // namespace talvik
