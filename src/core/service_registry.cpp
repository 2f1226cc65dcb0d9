/*
 * Holds the one registry, created on first use, and turns compiler type names into readable ones
 * for its error messages.
 */
#include "core/service_registry.h"

#include <cstdlib>
#include <cxxabi.h>

namespace zq {

ServiceRegistry& ServiceRegistry::instance() {
    static ServiceRegistry* registry = new ServiceRegistry; // lives until the process ends
    return *registry;
}

std::string ServiceRegistry::demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned unchanged.
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
}

} // namespace zq
