/*
 * Assembles the parts a request needs to reach one server. create builds the event bus client
 * last, because its constructor is given the context and needs the other parts in place.
 */
#include "talvik_api/api/client_context.h"

#include "talvik_api/api/http.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_api/models/zq_api_user_model.h"

namespace talvik {

ClientContext ClientContext::create(std::shared_ptr<IConfiguration> configuration,
                                    std::shared_ptr<HttpTransport> http) {
    ClientContext context;
    context.configuration = std::move(configuration);
    context.userModel = std::make_shared<ZQApiUserModel>();
    context.localBus = std::make_shared<LocalApiEventBus>();
    // Contexts created without a transport share one, so its cancelAll stops the requests of them
    // all.
    context.http = http ? std::move(http) : HttpTransport::shared();
    // The bus reads the context's other parts; it is not given itself.
    context.eventBus = std::make_shared<VertxEventBusSTOMP>(context);
    return context;
}

std::shared_ptr<HttpTransport> ClientContext::transport() const {
    // Covers contexts filled in by hand; after create, http is already set.
    return http ? http : HttpTransport::shared();
}

} // namespace talvik
