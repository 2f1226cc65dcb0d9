/*
 * Keeps the flag, the reason and the callbacks in one state that a source shares with its tokens,
 * while registrations hold it weakly. Cancelling marks the state first and then empties the
 * callback map, so each callback runs at most once.
 */
#include "core/cancellation.h"

#include <utility>

namespace zq {

CancelToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Ends the registration held so far; otherwise its callback would stay in the map with
        // nothing left to remove it.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void CancelToken::Registration::reset() {
    // Harmless after the state is gone or the callback has run: the lock fails or the erase finds
    // no such id.
    if (auto state = m_state.lock())
        state->callbacks.erase(m_id);
    m_state.reset();
    m_id = 0;
}

bool CancelToken::isCancelled() const {
    return m_state && m_state->cancelled;
}

std::string CancelToken::reason() const {
    return m_state ? m_state->reason : std::string();
}

void CancelToken::throwIfCancelled() const {
    if (isCancelled())
        throw CancelledError(m_state->reason);
}

CancelToken::Registration CancelToken::onCancel(Callback callback) const {
    Registration registration;
    if (!m_state || m_state->cancelled)
        return registration;
    registration.m_id = m_state->nextId++;
    registration.m_state = m_state;
    m_state->callbacks.emplace(registration.m_id, std::move(callback));
    return registration;
}

CancelSource::CancelSource() : m_state(std::make_shared<detail::CancelState>()) {}

bool CancelSource::cancel(const std::string& reason) {
    if (m_state->cancelled)
        return false;
    // Set before any callback runs, so a nested cancel returns false and onCancel adds nothing to
    // the map being emptied.
    m_state->cancelled = true;
    m_state->reason = reason;
    // A callback may end other registrations: take them one at a time.
    auto keep = m_state;
    while (!keep->callbacks.empty()) {
        auto first = keep->callbacks.begin();
        // Moved out and erased before the call, so a callback that resets its own registration
        // does not destroy the function being run.
        CancelToken::Callback callback = std::move(first->second);
        keep->callbacks.erase(first);
        callback(reason);
    }
    return true;
}

} // namespace zq
