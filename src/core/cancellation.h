#pragma once

#include "core/errors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zq {

/// Work that was cancelled through a CancelToken; the message is the reason
/// that the cancel gave.
class CancelledError : public Error {
public:
    using Error::Error;

    /// The reason alone: it is in the operator's words already.
    std::string describe(const FailureContext& context) const override;
};

namespace detail {
struct CancelState;
}

/// The listening side of a cancellation: work started with a token checks it,
/// or registers a callback that stops the work (aborts a transfer, drops a
/// reply handler) when the token's source is cancelled. A default token is
/// never cancelled.
///
/// A callback runs inside CancelSource::cancel(), so it must only stop
/// things; whoever waits for the stopped work resumes on a later step of the
/// event loop, never inside the cancel.
class CancelToken {
public:
    using Callback = std::function<void(const std::string& reason)>;

    /// Ends a callback's registration when it goes away.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        friend class CancelToken;
        std::weak_ptr<detail::CancelState> m_state;
        std::uint64_t m_id = 0;
    };

    CancelToken() = default;

    bool isCancelled() const;
    /// The reason given to the cancel; empty while not cancelled.
    std::string reason() const;
    /// Throws CancelledError(reason) once cancelled.
    void throwIfCancelled() const;
    /// Calls `callback` with the reason when the source is cancelled, unless
    /// the registration has ended by then. Nothing is called for a token that
    /// is already cancelled: check isCancelled() first.
    [[nodiscard]] Registration onCancel(Callback callback) const;

private:
    friend class CancelSource;
    explicit CancelToken(std::shared_ptr<detail::CancelState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::CancelState> m_state;
};

/// The cancelling side: hands out tokens and cancels them all at once.
class CancelSource {
public:
    CancelSource();
    CancelToken token() const { return CancelToken(m_state); }
    bool isCancelled() const { return token().isCancelled(); }
    /// Cancels with `reason`; the first reason stays. Runs every registered
    /// callback once. False when it was cancelled already.
    bool cancel(const std::string& reason);

private:
    std::shared_ptr<detail::CancelState> m_state;
};

namespace detail {
struct CancelState {
    bool cancelled = false;
    std::string reason;
    std::map<std::uint64_t, CancelToken::Callback> callbacks;
    std::uint64_t nextId = 1;
};
} // namespace detail

} // namespace zq
