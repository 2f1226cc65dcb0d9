/*
 * Turns a caught failure into text for the operator: describeFailure() hands over to the virtual
 * describe(), whose versions build their sentences around messageOf().
 */
#include "core/errors.h"

#include "core/cancellation.h"

namespace zq {

std::string FailureContext::attemptsText() const {
    // The leading space is part of the suffix, so callers append it straight after the message.
    return attempts > 1 ? " (" + std::to_string(attempts) + " attempts)" : std::string();
}

std::string messageOf(const std::exception& error) {
    std::string message = error.what();
    return message.empty() ? std::string("Unknown failure") : message;
}

std::string Error::describe(const FailureContext& context) const {
    return "The " + context.request + " request failed: " + messageOf(*this) +
           context.attemptsText();
}

std::string JsonTypeError::describe(const FailureContext& context) const {
    return "The answer to the " + context.request + " request could not be read: " +
           messageOf(*this);
}

std::string CancelledError::describe(const FailureContext&) const {
    return messageOf(*this);
}

std::string describeFailure(const std::exception& error, const FailureContext& context) {
    // The cast goes by the dynamic type, so an Error caught as std::exception still gets its own
    // wording.
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->describe(context);
    return "The " + context.request + " request failed: " + messageOf(error) +
           context.attemptsText();
}

} // namespace zq
