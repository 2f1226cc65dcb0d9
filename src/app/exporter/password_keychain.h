#pragma once

#include "core/limits.h"
#include "core/secret.h"

#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

namespace zelv {

/// Where a remembered password belongs: the server it is sent to (its REST
/// gateway) and the user name. `hostName` is what the messages call the host.
struct KeychainEntry {
    QString hostName; ///< the host's name (hosts.ini group or built-in host)
    QString restUrl;  ///< the REST gateway that the password goes to
    QString username;

    /// The entry's service name in the keychain: the program and the server,
    /// so that a password is only ever taken for the server it was given to.
    QString service() const;
};

/// How a call to the keychain ended.
struct KeychainOutcome {
    enum class Status {
        Done,        ///< stored, read or removed
        NotFound,    ///< no password for the entry
        Locked,      ///< the keychain is locked (or its unlocking refused)
        Unavailable, ///< no keychain service runs, or it cannot be reached
        TimedOut,    ///< no answer within the wait
        Failed       ///< another error of the keychain
    };
    Status status = Status::Failed;
    QString problem;   ///< the reason in words, when not Done
    zq::Secret secret; ///< the password read (read() only)

    bool ok() const { return status == Status::Done; }
};

/// The password of a user at a host in the system keychain (the Secret
/// Service on Linux, the Keychain on macOS, the credential store on
/// Windows), never in a file of ours: with no keychain service running the
/// calls fail, there is no plain-text fall-back. Every call is a coroutine
/// that waits for the keychain's answer on the event loop, at most `wait`
/// (then its outcome is TimedOut, and the keychain's job is left to end on
/// its own). A caller that can go away while it waits checks that it is
/// still there after the co_await.
class PasswordKeychain {
public:
    /// How long a call waits for the keychain by default: enough for an
    /// unlock dialog to be answered, not forever.
    static constexpr std::chrono::milliseconds kDefaultWait = zq::limits::kMaxKeychainWait;

    static QCoro::Task<KeychainOutcome> read(KeychainEntry entry, std::chrono::milliseconds wait);
    static QCoro::Task<KeychainOutcome> store(KeychainEntry entry, zq::Secret password,
                                              std::chrono::milliseconds wait);
    /// Nothing to remove counts as removed.
    static QCoro::Task<KeychainOutcome> forget(KeychainEntry entry, std::chrono::milliseconds wait);

    /// Where the keychain can tell more of why a call failed than the call
    /// itself (Linux: no session bus, no Secret Service on it, or its default
    /// collection locked, which a lookup reports as no password), the outcome
    /// says so; waits at most `wait`, and 5 s, for each question. Otherwise
    /// `outcome` as it is.
    static KeychainOutcome explain(KeychainOutcome outcome, std::chrono::milliseconds wait);

    /// "No password for USER at HOST in the keychain (REASON); run once with
    /// --remember-password"
    static QString missingPasswordMessage(const KeychainEntry& entry,
                                          const KeychainOutcome& outcome);
};

} // namespace zelv
