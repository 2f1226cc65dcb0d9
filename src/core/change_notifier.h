#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zq {

/// An observable object: a list of listener callbacks, called synchronously
/// in the order they were added. A listener may add or remove listeners (itself
/// included) while it is being notified: a removed listener that has not run
/// yet in this round is skipped, an added one runs from the next round on.
/// The notifier may even be destroyed by one of its listeners.
class ChangeNotifier {
public:
    using Listener = std::function<void()>;
    using ListenerId = std::uint64_t; ///< 0 is never a live listener

    ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;
    virtual ~ChangeNotifier() { *m_alive = false; }

    /// Adds a listener; the id removes it again.
    ListenerId addListener(Listener listener) {
        ListenerId id = m_nextId++;
        m_listeners.emplace(id, std::move(listener));
        return id;
    }

    /// Removes a listener; an unknown or stale id is ignored.
    void removeListener(ListenerId id) { m_listeners.erase(id); }

    bool hasListeners() const { return !m_listeners.empty(); }
    std::size_t listenerCount() const { return m_listeners.size(); }

    /// Calls every listener present now, in registration order.
    void notifyListeners() {
        if (m_listeners.empty())
            return;
        std::vector<ListenerId> ids;
        ids.reserve(m_listeners.size());
        for (const auto& entry : m_listeners)
            ids.push_back(entry.first);
        auto alive = m_alive;
        for (ListenerId id : ids) {
            auto it = m_listeners.find(id);
            if (it == m_listeners.end())
                continue;
            Listener listener = it->second; // the listener may remove itself while it runs
            listener();
            if (!*alive)
                return;
        }
    }

private:
    std::map<ListenerId, Listener> m_listeners; // ids grow, so this is registration order
    ListenerId m_nextId = 1;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace zq
