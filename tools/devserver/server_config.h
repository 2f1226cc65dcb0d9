#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>

namespace talvik::devserver {

/// The bridge drops the WebSocket when a SEND to this service address comes.
struct DropOn {
    QByteArray address;
    /// How often, over the server's life; 0: every time.
    int count = 1;
};

/// A hostile shape for the users reply.
enum class UsersShape {
    Normal,
    EndlessString, ///< a user's name that runs for 512 MiB and never ends
    LeadingSpace,  ///< the reply after 64 MiB of blanks
    NotJson,       ///< 16 MiB of text that is not JSON (markup with names in it)
    ByteOrderMark, ///< the reply after a UTF-8 byte-order mark
    /// 32 MiB of `{}` in a list beside "status" and another beside
    /// "objects", then the real users
    OutsideMembers,
    ManyGroups, ///< 5,000,000 distinct group identifiers, 1,000 to a user
};

/// A hostile shape for the customer reply (small and whole as a rule).
enum class CustomerShape {
    Normal,
    Wide,      ///< the customer with a member of 7 MiB of `{}` in a list
    Deep,      ///< the same with 7 MiB of lists nested 1,000 deep, one after the other
    Large,     ///< the same with 30 MiB of `{}`
    ErrorWide, ///< an error reply with a member of 7 MiB of `{}`
};

/// Switches that make the server misbehave on purpose, for tests.
struct Faults {
    int delayMs = 0;             ///< hold every reply this long
    bool restHtml = false;       ///< REST gateway answers with an HTML page
    bool restBadJson = false;    ///< REST gateway answers with text that is not JSON
    bool restHttp500 = false;    ///< REST gateway answers with HTTP 500 and the real body
    bool badUtf8 = false;        ///< replies (both roads) carry bytes that are not UTF-8
    bool refuseUpgrade = false;  ///< bridge refuses the WebSocket upgrade
    int dropAfterFrames = 0;     ///< bridge drops the WebSocket after this many frames in
    bool dropOnce = false;       ///< only the first WebSocket is dropped by dropAfterFrames
    bool sendError = false;      ///< bridge sends an ERROR frame right after CONNECTED
    bool noHeartBeats = false;   ///< bridge never sends heart-beats
    bool oversizeFrames = false; ///< bridge replies are padded past the frame size limit

    /// The bridge closes each WebSocket right after the upgrade.
    bool closeAfterUpgrade = false;
    /// The bridge never answers CONNECT and sends nothing at all.
    bool ignoreConnect = false;
    /// The bridge answers CONNECT with ERROR "unknown session".
    bool refuseConnect = false;
    /// The bridge drops the WebSocket on a SEND to these addresses.
    QList<DropOn> dropOn;
    /// The bridge runs the service of a SEND to these addresses, then drops
    /// the WebSocket in place of the reply.
    QList<DropOn> dropAfterOn;
    /// The users reply, on both roads.
    UsersShape usersShape = UsersShape::Normal;
    /// The customer reply, on both roads.
    CustomerShape customerShape = CustomerShape::Normal;
    /// Sign-in replies carry this HTTP status (0: the usual one); the body
    /// stays what it is.
    int loginStatus = 0;
    /// Sign-in replies carry a member of 7 MiB of `{}` in a list beside the
    /// session.
    bool loginWide = false;
    /// REST calls of the users operation are answered "307 Temporary
    /// Redirect" to this URL (when not empty).
    QByteArray restRedirect;

    /// What a hostile bridge sends in place of, or around, each reply.
    enum class HostileStomp {
        None,
        HeaderLines,     ///< a MESSAGE whose header lines never end (64 MiB of them)
        HeartBeats,      ///< 64 MiB of heart-beats before the reply
        Pings,           ///< stops reading and floods the client with pings (256 MiB)
        NoContentLength, ///< the reply without its content-length header
    };
    HostileStomp hostileStomp = HostileStomp::None;

    /// What a hostile REST gateway sends in place of the users reply.
    enum class HostileRest {
        None,
        HeaderLine,    ///< a head whose one header line never ends
        ChunkSizeLine, ///< a chunked body whose first chunk-size line never ends
        HeaderLines,   ///< 1,000 header lines before the usual body
        ChunkedString, ///< the endless-string users reply, sent chunked
        SlowHead,      ///< a head that comes a byte every 50 ms and never ends
    };
    HostileRest hostileRest = HostileRest::None;

    /// The REST gateway cuts its reply to a call to these addresses short:
    /// the head and half the body, then it closes the connection.
    QList<DropOn> restCutOn;
    /// Calls to these addresses (either road) are taken but never answered.
    QList<DropOn> stallOn;
    /// Calls to these addresses (either road) are answered with an error.
    QList<DropOn> errorOn;

    /// Whether the stall-on fault applies to a call to `address`; counts it.
    bool stallsOn(const QByteArray& address) const { return applies(stallOn, address); }
    /// Whether the error-on fault applies to a call to `address`; counts it.
    bool errsOn(const QByteArray& address) const { return applies(errorOn, address); }
    /// Whether the drop-after-on fault applies to a call to `address`; counts it.
    bool dropsAfter(const QByteArray& address) const { return applies(dropAfterOn, address); }

private:
    static bool applies(const QList<DropOn>& faults, const QByteArray& address) {
        static QHash<const void*, QHash<qsizetype, int>> done; // one server per process
        auto& counts = done[&faults];
        for (qsizetype i = 0; i < faults.size(); ++i) {
            if (faults[i].address != address)
                continue;
            if (faults[i].count > 0 && counts[i] >= faults[i].count)
                continue;
            ++counts[i];
            return true;
        }
        return false;
    }
};

/// Bounds on what one client can make the server hold.
struct Limits {
    qsizetype maxHeaderBytes = 16 * 1024;
    qsizetype maxBodyBytes = 8 * 1024 * 1024;
    qsizetype maxFrameBytes = 1024 * 1024;
    int maxSessions = 1000;
    int maxConnections = 256;   ///< per road
    int heartBeatMs = 15000;    ///< what the bridge offers and asks for
    int idleTimeoutMs = 120000; ///< an HTTP connection silent this long is closed
};

struct ServerConfig {
    QHostAddress host = QHostAddress::LocalHost;
    quint16 restPort = 8181;
    quint16 stompPort = 8182;
    QString dataSet;
    /// Both roads over TLS (HTTPS and WSS) with the certificate and key of `tls`.
    bool secure = false;
    QSslConfiguration tls;
    Faults faults;
    Limits limits;
};

} // namespace talvik::devserver
