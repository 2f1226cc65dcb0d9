/*
 * Words the failures of requests that were not sent, were abandoned or timed out, joining the
 * context's request and server names with the error's own details and ending with the attempts
 * text, which is appended without a separator.
 */
#include "talvik_api/exceptions/request_errors.h"

namespace talvik {

std::string RequestNotSentError::describe(const zq::FailureContext& context) const {
    return "The " + context.request + " request could not be sent to " + context.server + ": " +
           m_reason + context.attemptsText();
}

std::string RequestAbandonedError::describe(const zq::FailureContext& context) const {
    return "No answer to the " + context.request + " request from " + context.server + ": " +
           m_reason + context.attemptsText();
}

std::string RequestTimeoutError::describe(const zq::FailureContext& context) const {
    // With m_seconds at 120 and m_connectionChecked false, this gives "within 120 s (the
    // connection sends no heart-beats)"; when true, the bracketed note is left out.
    return "No answer to the " + context.request + " request from " + context.server +
           " within " + std::to_string(m_seconds) + " s" +
           (m_connectionChecked ? "" : " (the connection sends no heart-beats)") +
           context.attemptsText();
}

} // namespace talvik
