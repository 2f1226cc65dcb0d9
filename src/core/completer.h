#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>

namespace zq {

namespace detail {

template <class T> struct CompletionState {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    bool done() const { return value.has_value() || error; }

    void resumeWaiter() {
        auto handle = std::exchange(waiter, nullptr);
        if (!handle)
            return;
        // Resume after the current step, as a reply handler's caller expects
        // its own code to finish first. Without an event loop, resume now.
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [handle] { handle.resume(); }, Qt::QueuedConnection);
        else
            handle.resume();
    }
};

} // namespace detail

/// The awaitable side of a Completer: `co_await completer.future()` gives the
/// value or re-throws the failure. One awaiter at a time.
template <class T> class CompletionFuture {
public:
    explicit CompletionFuture(std::shared_ptr<detail::CompletionState<T>> state)
        : m_state(std::move(state)) {}

    bool isCompleted() const { return m_state->done(); }

    bool await_ready() const noexcept { return m_state->done(); }
    void await_suspend(std::coroutine_handle<> handle) { m_state->waiter = handle; }
    T await_resume() {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_state->value);
    }

private:
    std::shared_ptr<detail::CompletionState<T>> m_state;
};

/// A completion that a callback resolves later (a reply handler, an HTTP
/// reply): the producer keeps the Completer, the consumer awaits future().
/// Completing twice is ignored, so a late second reply changes nothing.
template <class T> class Completer {
public:
    Completer() : m_state(std::make_shared<detail::CompletionState<T>>()) {}

    template <class U = T>
    requires(!std::is_void_v<U>) bool complete(U value) {
        if (m_state->done())
            return false;
        m_state->value.emplace(std::move(value));
        m_state->resumeWaiter();
        return true;
    }

    template <class U = T>
    requires std::is_void_v<U>
    bool complete() {
        if (m_state->done())
            return false;
        m_state->value.emplace(true);
        m_state->resumeWaiter();
        return true;
    }

    bool fail(std::exception_ptr error) {
        if (m_state->done())
            return false;
        m_state->error = std::move(error);
        m_state->resumeWaiter();
        return true;
    }

    template <class E> bool fail(E&& error) {
        return fail(std::make_exception_ptr(std::forward<E>(error)));
    }

    bool isCompleted() const { return m_state->done(); }

    CompletionFuture<T> future() const { return CompletionFuture<T>(m_state); }

    /// The outcome as a task, for callers that chain with .then().
    QCoro::Task<T> task() const { co_return co_await future(); }

private:
    std::shared_ptr<detail::CompletionState<T>> m_state;
};

} // namespace zq
