#pragma once

#include "core/errors.h"

#include <string>

namespace talvik {

/// An event bus envelope is larger than the bridge accepts; nothing was sent.
class WebsocketFrameTooLargeException : public zq::Error {
public:
    explicit WebsocketFrameTooLargeException(std::string message)
        : zq::Error("WebsocketFrameTooLargeException: message=" + message),
          m_message(std::move(message)) {}

    /// The bare message, without the class name.
    const std::string& message() const { return m_message; }
    /// "WebsocketFrameTooLargeException: message=" followed by the message.
    std::string toString() const { return what(); }

private:
    std::string m_message;
};

} // namespace talvik
