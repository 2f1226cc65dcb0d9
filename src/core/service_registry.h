#pragma once

#include "core/errors.h"

#include <any>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace zq {

/// The process-wide registry of single instances, keyed by type. Each type is
/// registered once; a registered object lives until the process ends.
class ServiceRegistry {
public:
    static ServiceRegistry& instance();

    /// Registers `object` under the type T. Throws AlreadyRegisteredError when
    /// T is registered already.
    template <class T> void registerSingleton(std::shared_ptr<T> object) {
        auto key = std::type_index(typeid(T));
        if (m_entries.contains(key))
            throw AlreadyRegisteredError("Type " + typeName<T>() + " is already registered");
        m_entries.emplace(key, std::move(object));
    }

    /// The object registered under T. Throws NotRegisteredError when none is.
    template <class T> std::shared_ptr<T> get() const {
        auto it = m_entries.find(std::type_index(typeid(T)));
        if (it == m_entries.end())
            throw NotRegisteredError("Type " + typeName<T>() + " is not registered");
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    template <class T> bool isRegistered() const {
        return m_entries.contains(std::type_index(typeid(T)));
    }

    /// Forgets every registration. Only for tests, which need a fresh registry
    /// per case; the application never unregisters anything.
    void resetForTesting() { m_entries.clear(); }

private:
    template <class T> static std::string typeName() { return demangle(typeid(T).name()); }
    static std::string demangle(const char* name);

    std::unordered_map<std::type_index, std::any> m_entries;
};

} // namespace zq
