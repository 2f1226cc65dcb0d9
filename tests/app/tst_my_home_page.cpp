// The desktop app's window and home page, headless: what the page shows, its
// handlers driven through its widgets, the notifications, and one export
// from the dev server through the page.

#include "app/exporter/export_file.h"
#include "app/exporter/hosts.h"
#include "app/gui/my_app.h"
#include "app/gui/my_home_page.h"
#include "components/custom_popup_menu.h"
#include "components/select_dialog.h"
#include "components/zq_disabled.h"
#include "components/zq_icon_button.h"
#include "components/zq_input_decoration.h"
#include "components/zq_progress_indicator.h"
#include "core/scheduler.h"
#include "core/service_registry.h"
#include "core_ui/navigator_key.h"
#include "core_ui/notification_bar.h"
#include "export_fixture.h"
#include "support/fake_opener.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "talvik_api/interfaces/i_configuration.h"

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QTest>
#include <QUrl>

using zelv::internal::Notification;
using zq::test::DevServer;

namespace {

/// A server that takes connections and never answers: a sign-in sent to it
/// stays pending (the page stays busy) until hangUp() ends it with a failure.
struct SilentServer {
    // The accepted sockets are its children, so they live at most as long as this object.
    QTcpServer server;
    // Guarded pointers: a socket deleted in the meantime reads as null, and hangUp() skips it.
    QList<QPointer<QTcpSocket>> sockets;
    // Counts each accepted connection, also those that come after hangUp(). Tests read it to see
    // whether a sign-in was sent, and that a second one was not.
    int connections = 0;

    // Once set it stays set; from then on the newConnection handler drops whatever connects.
    bool hungUp = false;

    // Port 0 lets the system choose a free port, so rest() and socket() are meaningful only after
    // this has run. The handler captures `this`, so the object has to stay where it was built. Its
    // loop takes every waiting connection, because one signal can stand for several.
    SilentServer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                sockets << socket;
                ++connections;
                if (hungUp)
                    socket->abort();
            }
        });
    }
    // REST and the socket share one port, so an attempt over either protocol meets the same
    // silence and is counted in `connections`.
    QString rest() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }
    QString socket() const { return QString("ws://127.0.0.1:%1/stomp").arg(server.serverPort()); }
    /// Ends every connection, and those the client opens again to retry.
    void hangUp() {
        // The flag is needed besides the aborts below: a client that loses its connection may
        // connect again, and a retry that was accepted and left open would keep the page busy.
        // With the flag set the handler aborts it on arrival.
        hungUp = true;
        for (const auto& socket : std::as_const(sockets))
            if (socket)
                socket->abort();
    }
};

/// A dark desktop's palette: light text on dark surfaces.
QPalette darkDesktopPalette() {
    // This constructor takes the button and the window colour and computes the other roles from
    // them. The roles set below are those the test wants at exact values.
    QPalette dark(QColor(0x31, 0x36, 0x3b), QColor(0x23, 0x26, 0x29));
    // Without a colour group setColor() covers the active, inactive and disabled groups alike, so
    // disabled text is light in this palette too.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                      QPalette::BrightText, QPalette::ToolTipText})
        dark.setColor(role, QColor(0xef, 0xf0, 0xf1));
    dark.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    return dark;
}

/// How many pixels of `rect` in `image` are darker than `lightness` (0..255).
int pixelsDarkerThan(const QImage& image, const QRect& rect, int lightness) {
    // Both loops include the last row and column, because QRect's bottom() and right() name the
    // last pixel inside: a rectangle at 10 with height 5 runs from 10 to 14. The rectangle must
    // lie within the image and is counted in the image's pixels. Each comparison adds 0 or 1.
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            count += image.pixelColor(x, y).lightness() < lightness;
    return count;
}

// Asks the registered configuration rather than the page, so a test can tell that a choice made in
// the page has reached the service the requests are built from. A configuration must be registered
// when this is called.
QString restHost() {
    auto configuration = zq::ServiceRegistry::instance().get<talvik::IConfiguration>();
    return QUrl(configuration->restUrl()).host();
}

/// A REST gateway that signs anybody in and sends the users reply in two
/// halves: the second only when the test says so.
class SlowUsersGateway : public QTcpServer {
public:
    // Builds the users reply once, up front: 2000 entries of a little over 80 bytes, 168928 bytes
    // with the wrapping, large enough that half of it is a real part of a transfer. The comma goes
    // before every entry but the first, which keeps the JSON valid.
    SlowUsersGateway() {
        QByteArray users;
        for (int i = 0; i < 2000; ++i)
            users += QByteArray(i ? "," : "") + R"({"name":"Gebruiker )" + QByteArray::number(i) +
                     R"(","regio":"noord","active":1,"metadataDefinitions":["#20:1"]})";
        m_users = R"({"status":"ok","result":{"objects":[)" + users + "]}}";
        // Each socket gets its own readyRead connection with the socket as context, so the
        // connection ends with the socket. serve() is called for every piece that arrives, not
        // once per request.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        });
        listen(QHostAddress::LocalHost, 0);
    }
    // Holds the port the system chose in the constructor.
    QString url() const { return QString("http://127.0.0.1:%1").arg(serverPort()); }
    /// Sends the second half of the users reply.
    void release() {
        // Does nothing if no users request has come yet or its socket is gone. The slice starts
        // where serve() stopped, at size / 2, so the two parts join without a gap or an overlap,
        // for an odd size too: 7 bytes go out as 3 and 4.
        if (m_held)
            m_held->write(m_users.sliced(m_users.size() / 2));
    }

private:
    // Collects the bytes of one request until it is whole, then picks a reply by words found in
    // the body. The first matching case wins, so the order of the tests counts when a body holds
    // more than one of the words. The users request is the one that gets only half its reply here;
    // release() sends the rest.
    void serve(QTcpSocket* socket) {
        // operator[] makes an empty buffer for a socket seen for the first time. The reference is
        // valid only until the entry is removed further down.
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // The blank line that ends the HTTP headers. Until it has come the length of the body is
        // unknown, so the bytes stay in the buffer and the next readyRead goes on from there.
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Header names are case-insensitive in HTTP, hence the (?i).
        static const QRegularExpression lengthHeader("(?i)content-length: *(\\d+)");
        const auto m = lengthHeader.match(QString::fromLatin1(buffer.left(end)));
        // A request without the header, such as a plain GET, counts as having no body.
        const qsizetype length = m.hasMatch() ? m.captured(1).toInt() : 0;
        // The 4 is the length of the blank line's "\r\n\r\n". With the headers ending at 120 and a
        // body of 50 bytes, the request is whole at 120 + 4 + 50 = 174 bytes; with less, the
        // method waits for the next piece.
        if (buffer.size() < end + 4 + length)
            return;
        // Body and method are copied out before the buffer is removed, since `buffer` refers into
        // the hash and is no longer valid after that.
        const QByteArray body = buffer.mid(end + 4, length);
        const bool get = buffer.startsWith("GET");
        // The next request on a kept-open connection starts with an empty buffer. This drops
        // everything collected for the socket, so it relies on the client sending one request at a
        // time per connection.
        m_buffers.remove(socket);
        // The answer for a request that matches none of the cases below: success with an empty
        // result.
        QByteArray reply = R"({"status":"ok","result":{}})";
        // A GET is answered with the session, whatever its path or credentials; this is how
        // anybody gets in.
        if (get)
            reply = R"({"status":"ok","result":{"sessionId":"s-1","user":"#40:0",)"
                    R"("customer":"#12:0","customerName":"ZELV"}})";
        else if (body.contains("customer.by.name"))
            reply = R"({"status":"ok","result":{"@rid":"#12:0","name":"ZELV"}})";
        else if (body.contains("metadatadefinitions"))
            reply = R"({"status":"ok","result":{"objects":[{"@rid":"#20:1","name":"regio"},)"
                    R"({"@rid":"#20:2","name":"email"}]}})";
        else if (body.contains("user.groups"))
            reply = R"({"status":"ok","result":{"objects":[]}})";
        else if (body.contains("get.users")) {
            // Content-Length announces the full size although only half the body follows. From
            // that the client can work out how much has arrived, and it goes on waiting instead of
            // taking the reply as finished.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(m_users.size()) + "\r\n\r\n" +
                          m_users.first(m_users.size() / 2));
            // Remembered for release(). Returning here skips the complete reply at the end of the
            // method.
            m_held = socket;
            return;
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(reply.size()) + "\r\n\r\n" + reply);
    }
    // Fixed after the constructor. serve() and release() both split it at size / 2 and have to
    // agree on that point.
    QByteArray m_users;
    // Bytes of requests that are not whole yet, per socket; an entry goes as soon as its request
    // is complete.
    QHash<QTcpSocket*, QByteArray> m_buffers;
    // The socket waiting for the second half of the users reply. It turns null by itself if the
    // socket is deleted first, which makes release() harmless then.
    QPointer<QTcpSocket> m_held;
};

} // namespace

// Qt Test calls init(), one test with one data row, and cleanup(), again and again on this single
// object, so whatever a test leaves in the members is seen by the next. A test calls openApp()
// first, since page(), bar() and the helpers built on them use the window without checking that it
// exists. Tests that press keys call activate() as well.
class TestMyHomePage : public QObject {
    Q_OBJECT
    zq::test::FakeOpener m_opener;
    // Null until openApp() and again after cleanup(). Pointers got from page() or bar() are of no
    // use once it has been reset.
    std::unique_ptr<zelv::MyApp> m_app;
    // The notification bar's time source. It moves only when a test advances it, so a notification
    // does not run out during a slow test.
    std::shared_ptr<zq::ManualScheduler> m_clock;

    // Looked up at each call rather than stored, so it follows a window that was closed and opened
    // again within one test.
    zelv::MyHomePage* page() { return m_app->homePage(); }
    zq::NotificationBar* bar() { return zq::NotificationBar::of(m_app.get()); }
    bool buttonShown() { return page()->generateButton()->isVisible(); }

    // Leaves a shown window and a bar on the manual clock. Without addresses the page starts on
    // localhost; tests that export pass those of their own server. The clock is put in after the
    // window is exposed and before a test asks for a notification. A failed check in here ends
    // only this helper: the failure is recorded, but the calling test goes on.
    void openApp(const QString& rest = {}, const QString& socket = {}) {
        m_app = std::make_unique<zelv::MyApp>(nullptr, rest, socket);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        m_clock = std::make_shared<zq::ManualScheduler>();
        bar()->setScheduler(m_clock);
    }

    // Qt gives the keyboard focus only to a widget in the active window. Without this wait focus()
    // could still be null, and a press() right after it would fail.
    void activate() {
        m_app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app.get()));
    }
    // Null while no window of the application is active.
    static QWidget* focus() { return QApplication::focusWidget(); }
    /// A key pressed where the keyboard focus is, as a person would.
    static void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The target is read anew for each key. That is what makes a row like "tab enter" work:
        // Tab moves the focus, and Enter goes to the widget it moved to.
        QWidget* target = focus();
        QVERIFY2(target, "nothing holds the keyboard focus");
        QTest::keyClick(target, Qt::Key(key), modifiers);
    }
    // Returns the open menu's route with its opening animation brought to the end, or null if no
    // menu is open, so tests can wrap the call in QVERIFY.
    zq::popup::Route* openRoute() {
        auto* route = m_app->findChild<zq::popup::Route*>();
        if (route)
            route->finishAnimation();
        return route;
    }
    /// The row of the open host menu that holds the keyboard focus, or -1.
    int focusedMenuRow() {
        // Each step allows for a null result, so the method can be polled with QTRY_COMPARE while
        // the menu is still being built or is already closing; it reads -1 then.
        auto* route = m_app->findChild<zq::popup::Route*>();
        auto* dialog = route ? route->findChild<zq::SelectDialogBase*>() : nullptr;
        return dialog ? dialog->focusedRow() : -1;
    }
    /// The window as drawn now, after running animations have ended.
    QImage shot() {
        // Twice the length of the label animation, so a label set moving just before the call has
        // come to rest.
        QTest::qWait(2 * zq::ZQInputDecorator::kLabelAnimationMs);
        // RGB32 has no alpha. Two shots then compare by colour alone, and both have the same
        // format, which QImage's comparison needs.
        return m_app->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    /// Opens the host menu with a click on the field and picks entry `row`.
    void chooseHost(int row) {
        // A real click on the frame, so the field's own handling opens the menu. It opens nothing
        // while the field is disabled.
        QTest::mouseClick(page()->hostField()->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        auto* route = m_app->findChild<zq::popup::Route*>();
        QVERIFY(route);
        route->finishAnimation();
        auto* dialog = route->findChild<zq::SelectDialogBase*>();
        QVERIFY(dialog);
        // The entries may be filled in after the route appears. Waiting for all three also makes
        // sure that `row`, 0 to 2, is a valid index.
        QTRY_COMPARE(dialog->rows().size(), 3);
        QTest::mouseClick(dialog->rows()[row], Qt::LeftButton);
        // The choice is complete only when the menu has gone. Waiting here lets callers check the
        // page's state straight away.
        QTRY_VERIFY(m_app->findChild<zq::popup::Route*>() == nullptr);
    }

private slots:
    // Every file URL handed to QDesktopServices now ends up in m_opener instead of starting a
    // desktop program, and tests read from `opened` what would have been shown.
    void initTestCase() { QDesktopServices::setUrlHandler("file", &m_opener, "openUrl"); }
    // The handler points at a member of this object, so it is taken out before the object goes.
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }
    // Runs before every data row. The registry is emptied first, so a host chosen by an earlier
    // row cannot carry over in the configuration; the services have to be registered before
    // openApp() builds the window.
    void init() {
        zq::ServiceRegistry::instance().resetForTesting();
        zelv::registerStartupServices();
        m_opener.opened.clear();
    }
    // Runs after a failed test as well. The order counts: the window goes first, while its
    // services are still registered, then settle() runs, and only after that is the registry
    // emptied. A test that has already reset m_app loses nothing, as resetting a null pointer does
    // nothing.
    void cleanup() {
        m_app.reset();
        zelv::test::WorkflowRun::settle();
        zq::ServiceRegistry::instance().resetForTesting();
    }

    // A host of the user's hosts file in the place of a built-in one is told
    // once, in the app's log (and on stderr), and is no error.
    void replacedHostIsToldInTheLog() {
        // A private configuration directory keeps the user's own hosts file out of the test and
        // this one out of the user's directory.
        QTemporaryDir config;
        QVERIFY(QDir(config.path()).mkpath("zelv-exporter"));
        QFile ini(config.filePath("zelv-exporter/hosts.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[live]\nrest=https://live.acme.example\n");
        ini.close();
        // The file and the variable have to be in place before openApp(), and the capture below
        // has to exist by then too, or the warning would be missed.
        const zq::test::ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().toUtf8());
        zq::test::LogCapture log("Hosts");
        openApp();
        // Compared as a whole list, so a second copy of the warning, or another warning from the
        // same logger, fails the test.
        QCOMPARE(log.messages(zq::Level::WARNING),
                 std::vector<std::string>{(ini.fileName() +
                                           ": host [live] takes the place of the built-in one")
                                              .toStdString()});
        QVERIFY(page()->state().hostProblems().isEmpty());
    }

    void layoutAtStart() {
        openApp();
        QCOMPARE(m_app->windowTitle(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(page()->title(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(page()->titleBar()->text(), QString("ZELV - user-list exporter (tsv)"));
        QCOMPARE(zq::navigatorKey().currentContext(), m_app.get());

        // The column: 320 wide, centred, its three parts 10 apart, top to bottom.
        QWidget* column = page()->column();
        QCOMPARE(column->width(), 320);
        const QRect inPage(column->mapTo(page(), QPoint(0, 0)), column->size());
        // One pixel is allowed for integer rounding. On a page 800 wide the column starts at 240
        // and spans 240 to 559; QRect::center() gives 399, while 800 / 2 is 400.
        QVERIFY(std::abs(inPage.center().x() - page()->width() / 2) <= 1);
        // The column is centred in the space below the title bar, not in the whole page. With a
        // title bar 56 high at the top of a page 600 high, bottom() is 55 and the middle comes to
        // 327; the 2 pixels below allow for such rounding.
        const int bodyMiddle = (page()->titleBar()->geometry().bottom() + page()->height()) / 2;
        QVERIFY2(std::abs(inPage.center().y() - bodyMiddle) <= 2,
                 qPrintable(QString::number(inPage.center().y())));
        const QList<QWidget*> parts{page()->hostField(), page()->usernameFrame(),
                                    page()->passwordFrame()};
        // The extra - 1 is there because bottom() is the last pixel inside. A part at 0 with
        // height 50 ends at 49; if the next one starts at 60, the gap is 60 - 49 - 1 = 10.
        for (int i = 1; i < parts.size(); ++i)
            QCOMPARE(parts[i]->geometry().top() - parts[i - 1]->geometry().bottom() - 1, 10);
        for (QWidget* part : parts)
            QCOMPARE(part->width(), 320);

        // The host selector.
        const auto& host = page()->hostField()->settings();
        QCOMPARE(host.label, QString("Host"));
        QCOMPARE(host.items.size(), 3);
        // The menu offers the entries in full, with address and label, although the field itself
        // shows the address alone once one is chosen.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(host.items[i].toString(), zelv::hostEntries()[i]);
        QVERIFY(host.mode == zq::Mode::MENU);
        QCOMPARE(page()->hostField()->value().value_or(""), QString("localhost"));
        QCOMPARE(page()->hostField()->textLabel()->text(), QString("localhost"));
        // The comparison is on the exact text: equal addresses match, but an entry with its label
        // does not match its bare address. Whoever sets the field's value has to use the same form
        // as the value compared with.
        QVERIFY(host.compareFn(QString("localhost"), QString("localhost")));
        QVERIFY(!host.compareFn(zelv::hostEntries()[1], zelv::hostEntries()[1].split(' ')[0]));
        QVERIFY(!host.disabled);

        // The fields: outlined, labelled, empty and enabled; no button yet.
        // The cursor starts in the user name, so only the password's label
        // sits inside its frame.
        QCOMPARE(page()->usernameFrame()->decoration().labelText, QString("Username"));
        QCOMPARE(page()->passwordFrame()->decoration().labelText, QString("Password"));
        for (auto* frame : {page()->usernameFrame(), page()->passwordFrame()}) {
            QVERIFY(frame->currentBorder().has_value());
            QVERIFY(frame->isEmpty());
        }
        QVERIFY(!page()->passwordFrame()->labelFloats());
        // The focus exists only in an active window, so the check on where the cursor starts has
        // to wait for that.
        m_app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app.get()));
        QCOMPARE(QApplication::focusWidget(), page()->usernameField());
        QVERIFY(page()->usernameFrame()->labelFloats());

        // The host field looks like the other two: one outline height and
        // one label size in the column.
        auto* hostFrame = page()->hostField()->frame();
        // Frame height, outline rectangle and label size are each compared with the host field's
        // own values, so a change of theme does not break the test as long as the three stay
        // alike.
        for (auto* frame : {page()->usernameFrame(), page()->passwordFrame()}) {
            QCOMPARE(frame->height(), hostFrame->height());
            QCOMPARE(frame->outlineRect(), hostFrame->outlineRect());
            QCOMPARE(frame->decoration().labelFontSize, hostFrame->decoration().labelFontSize);
        }
        QVERIFY(page()->usernameField()->isEnabled());
        QVERIFY(page()->passwordField()->isEnabled());
        QVERIFY(!buttonShown());
        QCOMPARE(page()->generateButton()->toolTip(), QString("Generate ZELV user list"));
    }

    void passwordShownAsDots() {
        openApp();
        QTest::keyClicks(page()->usernameField(), "ann b");
        QTest::keyClicks(page()->passwordField(), "s3cret");
        QCOMPARE(page()->usernameField()->displayText(), QString("ann b"));
        // One bullet for each of the six characters of "s3cret". The controller checked next must
        // still hold the plain text, since the dots are only what is displayed.
        QCOMPARE(page()->passwordField()->displayText(), QString(6, QChar(0x2022)));
        QCOMPARE(page()->state().passwordFieldController().text, QString("s3cret"));
        // Text lifts the labels onto the outline.
        QVERIFY(page()->usernameFrame()->labelFloats());
        QVERIFY(page()->passwordFrame()->labelFloats());
    }

    void focusedFieldDrawsItsOutlineInThePrimaryColour() {
        openApp();
        m_app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_app.get()));
        auto* frame = page()->usernameFrame();
        // Taken from the password frame while the cursor is still in the user name, so it is the
        // width of an outline without focus.
        const qreal idleWidth = page()->passwordFrame()->currentBorder()->width;
        // Moves the focus away first. Otherwise the user name would have it already, and the press
        // below would prove nothing.
        page()->passwordField()->setFocus();
        // A press on the frame's edge puts the cursor into the field.
        QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(4, frame->height() / 2));
        QVERIFY(page()->usernameField()->hasFocus());
        QVERIFY(frame->focusedLook());
        QVERIFY(frame->labelFloats());
        // Compared with the window's palette, not a fixed colour, so the check follows the theme.
        QCOMPARE(frame->currentBorder()->color, m_app->palette().color(QPalette::Highlight));
        QVERIFY(frame->currentBorder()->width > idleWidth);
        page()->passwordField()->setFocus();
        QVERIFY(!frame->focusedLook());
        QVERIFY(!frame->labelFloats()); // empty again once it loses the focus
        QVERIFY(page()->passwordFrame()->focusedLook());
    }

    // Each row gives the two texts and whether the button must show. The row with blanks fixes
    // that the texts are not trimmed before the test for emptiness.
    void buttonOnlyWhileBothFieldsHoldText_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("shown");
        QTest::newRow("both") << "ann"
                              << "pw" << true;
        QTest::newRow("only the password") << ""
                                           << "pw" << false;
        QTest::newRow("only the user name") << "ann"
                                            << "" << false;
        QTest::newRow("blanks count as text") << "  "
                                              << " " << true;
        QTest::newRow("neither") << ""
                                 << "" << false;
    }
    void buttonOnlyWhileBothFieldsHoldText() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, shown);
        openApp();
        // The password is typed first, so the button has to react to either field and not just to
        // the last one in reading order. An empty string types nothing.
        QTest::keyClicks(page()->passwordField(), password);
        QTest::keyClicks(page()->usernameField(), username);
        QCOMPARE(buttonShown(), shown);
        QCOMPARE(page()->state().usernameFieldController().text, username);
        QCOMPARE(page()->state().passwordFieldController().text, password);
        if (shown) {
            // Emptying either field takes the button away again.
            page()->usernameField()->clear();
            QVERIFY(!buttonShown());
            QTest::keyClicks(page()->usernameField(), "x");
            QVERIFY(buttonShown());
            page()->passwordField()->clear();
            QVERIFY(!buttonShown());
        }
    }

    void buttonFloatsAtTheBottomRight() {
        openApp();
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        QVERIFY(buttonShown());
        // A size set by the test, so the expected position does not hang on the window's start
        // size.
        m_app->resize(700, 520);
        // The new size reaches the page through events, so the positions are read only once the
        // page fills the central widget.
        QTRY_COMPARE(page()->size(), m_app->centralWidget()->size());
        auto* button = page()->generateButton();
        const QPoint centre = button->geometry().center();
        const int radius = zelv::GenerateButton::kDiameter / 2;
        // The circle keeps 16 pixels from the right and bottom edges. On a page 700 wide, a circle
        // of radius 28 would have its centre at 700 - 16 - 28 = 656.
        QVERIFY(std::abs(page()->width() - 16 - radius - centre.x()) <= 1);
        QVERIFY(std::abs(page()->height() - 16 - radius - centre.y()) <= 2);
        // Only the circle presses.
        QVERIFY(button->hitButton(button->rect().center()));
        // The widget is a rectangle around the circle, so its corner lies outside the circle and
        // must not press.
        QVERIFY(!button->hitButton(QPoint(0, 0)));

        // A notification pushes it up, clear of the bar, and lets it down again.
        emit page()->state().notificationRequested(
            {Notification::Kind::Error, "Error: Access denied", {}});
        QVERIFY(bar()->isVisible());
        // The bar's position is in the window's coordinates and the button's in the page's, so it
        // is converted before the two are compared.
        const int barTop = page()->mapFrom(m_app.get(), bar()->pos()).y();
        // The same 16 pixel margin as before, now measured from the bar's top edge instead of the
        // page's bottom.
        QVERIFY(std::abs(barTop - 16 - radius - button->geometry().center().y()) <= 2);
        bar()->hideCurrent();
        // Compared exactly and at once: hiding the bar must bring the button back to the very
        // point it left.
        QCOMPARE(button->geometry().center(), centre);
    }

    void hostChosenFromTheMenu_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("label");
        QTest::newRow("test server") << 1 << "test";
        QTest::newRow("live server") << 2 << "live";
        QTest::newRow("localhost") << 0 << "localhost";
    }
    void hostChosenFromTheMenu() {
        QFETCH(int, row);
        QFETCH(QString, label);
        openApp();
        // Row 0 is where the page starts. Choosing it at once would pass even if a choice had no
        // effect.
        if (row == 0)
            chooseHost(1); // away from the start value first
        chooseHost(row);
        // An entry is an address, then a blank and a label. An entry without a blank comes through
        // split() whole, as for localhost.
        const QString address = zelv::hostEntries()[row].split(' ').first();
        QCOMPARE(page()->state().host(), address);
        QCOMPARE(page()->state().hostLabel(), label);
        // The selector shows the address without its label, and the
        // configuration already points there.
        QCOMPARE(page()->hostField()->value().value_or(""), address);
        QCOMPARE(page()->hostField()->textLabel()->text(), address);
        QCOMPARE(restHost(), address);
        // The port is the same for all three hosts; only the host part of the address changes with
        // the choice.
        QCOMPARE(
            QUrl(zq::ServiceRegistry::instance().get<talvik::IConfiguration>()->restUrl()).port(),
            8181);
        // The test and live servers are reached over plain http:// and ws://,
        // which the field says, to the eye and to a screen reader.
        const bool plain = row != 0;
        QCOMPARE(page()->hostField()->settings().label,
                 plain ? QString::fromUtf8("Host \u2013 not encrypted") : QString("Host"));
        const QString description = QAccessible::queryAccessibleInterface(page()->hostField())
                                        ->text(QAccessible::Description);
        // The description must be empty for localhost and filled for the two others, so a warning
        // shown for the wrong host fails here as well.
        QCOMPARE(description.isEmpty(), !plain);
        if (plain)
            QVERIFY2(description.startsWith("The connection to " + address + " is not encrypted"),
                     qPrintable(description));
    }

    void dismissedMenuChangesNothing() {
        openApp();
        QTest::mouseClick(page()->hostField()->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        auto* route = m_app->findChild<zq::popup::Route*>();
        QVERIFY(route);
        // Closes the menu without a result, the way a dismissal does. No value may reach the page
        // from that.
        route->pop(std::nullopt);
        QTRY_VERIFY(m_app->findChild<zq::popup::Route*>() == nullptr);
        QCOMPARE(page()->state().host(), QString("localhost"));
        QCOMPARE(page()->hostField()->value().value_or(""), QString("localhost"));
    }

    void busyDisablesTheInputsButNotTheButton() {
        // A port nobody answers on keeps the sign-in pending.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        int connections = 0;
        // Keeps the accepted sockets so that the test can end them itself; until then the client
        // waits for an answer.
        QList<QTcpSocket*> held;
        // The handler works on local variables by reference. The connection goes with `silent`,
        // which is declared before them and stops listening before the sockets are deleted.
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (auto* socket = silent.nextPendingConnection()) {
                held << socket;
                ++connections;
            }
        });
        const QString rest = QString("http://127.0.0.1:%1").arg(silent.serverPort());
        const QString socket = QString("ws://127.0.0.1:%1/stomp").arg(silent.serverPort());
        openApp(rest, socket);
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        // Checked without waiting: the page has to be busy by the time the click returns, or a
        // quick second click could start another export.
        QVERIFY(page()->state().busy());
        QVERIFY(page()->hostField()->isDisabled());
        QVERIFY(page()->hostField()->disabledWrapper()->disabled());
        QVERIFY(!page()->usernameField()->isEnabled());
        QVERIFY(!page()->passwordField()->isEnabled());
        QVERIFY(!page()->usernameFrame()->decoration().enabled);
        QVERIFY(!page()->passwordFrame()->decoration().enabled);
        // A click on the disabled host field opens no menu.
        QTest::mouseClick(page()->hostField()->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        QVERIFY(m_app->findChild<zq::popup::Route*>() == nullptr);
        // The button stays, pressable; the texts stay as typed.
        QVERIFY(buttonShown());
        QVERIFY(page()->generateButton()->isEnabled());
        QCOMPARE(page()->usernameField()->text(), QString("ann"));
        // A second press while busy starts nothing: one export at a time.
        QTRY_VERIFY(connections >= 1);
        // One sign-in may open more than one connection. The pause lets late ones arrive before
        // they are counted, so that they are not taken for the work of the second press.
        QTest::qWait(100);
        const int afterFirst = connections;
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        // Nothing is expected to happen, so there is no condition to wait for; the test gives a
        // wrong second export 300 ms to show itself.
        QTest::qWait(300);
        QCOMPARE(connections, afterFirst);
        QVERIFY(page()->state().busy());
        // The server goes away: the failed sign-in frees the inputs and says why.
        silent.close();
        qDeleteAll(held);
        // Generous, because the client may retry before it gives up.
        QTRY_VERIFY_WITH_TIMEOUT(!page()->state().busy(), 10000);
        QVERIFY(bar()->currentText().startsWith("Error: "));
        QVERIFY(!page()->hostField()->isDisabled());
        QVERIFY(page()->usernameField()->isEnabled());
        QVERIFY(page()->passwordFrame()->decoration().enabled);
    }

    // While busy the page shows the step, and while the users arrive the
    // part of the reply received, with a determinate indicator.
    void progressWhileBusy() {
        SlowUsersGateway gateway;
        QVERIFY(gateway.isListening());
        openApp(gateway.url(), "ws://127.0.0.1:1/stomp"); // refused: the REST gateway serves
        QTemporaryDir out;
        // Set before the export starts, so the file goes to the temporary directory and disappears
        // with it.
        page()->state().workflow().setOutputDir(out.path());
        QVERIFY(!page()->progressRow()->isVisible());
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QVERIFY(page()->progressRow()->isVisible());
        QCOMPARE(page()->progressLabel()->text(), QString("Signing in"));
        // No value means the length of the step is unknown: the indicator turns instead of filling
        // up.
        QVERIFY(!page()->progressIndicator()->value());
        QVERIFY(page()->progressIndicator()->isAnimating());
        QCOMPARE(page()->progressIndicator()->accessibleName(), QString("Export progress"));

        // This state lasts, since the gateway holds the second half back until release(). The test
        // cannot miss it by polling too slowly.
        QTRY_COMPARE_WITH_TIMEOUT(page()->progressLabel()->text(),
                                  QString("Receiving the users: 50%"), 10000);
        // The gateway sent 84464 of 168928 bytes, exactly half. If the users reply is changed, its
        // size should stay even, as half of an odd size is cut down and can miss 0.5. The -1 makes
        // an absent value fail.
        QCOMPARE(page()->progressIndicator()->value().value_or(-1), 0.5);
        QVERIFY(!page()->progressIndicator()->isAnimating());
        QCOMPARE(page()->progressIndicator()->accessibleDescription(),
                 QString("Receiving the users: 50%"));

        gateway.release();
        QTRY_VERIFY_WITH_TIMEOUT(bar()->currentText().startsWith("Generated: "), 10000);
        // The run goes on for a while after the file has been announced, so the end of the busy
        // state is waited for separately.
        QTRY_VERIFY(!page()->state().busy());
        QVERIFY(!page()->progressRow()->isVisible());
    }

    void errorNotificationHidesOnTap() {
        openApp();
        // The signal is emitted straight from the page's state, which shows the bar's behaviour
        // without a server or an export.
        emit page()->state().notificationRequested(
            {Notification::Kind::Error, "Error: Access denied", {}});
        QCOMPARE(bar()->currentText(), QString("Error: Access denied"));
        QVERIFY(bar()->isVisible());
        // The bar sits at the bottom of the window; up to 30 pixels below it are accepted as
        // margin.
        QVERIFY(bar()->geometry().bottom() >= m_app->height() - 30);
        QTest::mouseClick(bar(), Qt::LeftButton);
        QVERIFY(!bar()->isShowingMessage());
        // An error has no file behind it, so the tap may only hide the bar.
        QVERIFY(m_opener.opened.isEmpty());
    }

    // At every size from the window's minimum up, with a notification on
    // display or not, neither the round button nor the notification covers
    // a field. ZQ_SCREENSHOT_DIR keeps a picture of each case.
    void noControlCoversAnother_data() {
        QTest::addColumn<QSize>("size"); ///< (0, 0): the window's minimum
        QTest::addColumn<bool>("notification");
        // Six rows: three sizes, each without and with a notification. The tags also name the
        // pictures, so they have to differ.
        for (bool shown : {false, true}) {
            const char* with = shown ? " with a notification" : "";
            QTest::addRow("minimum%s", with) << QSize() << shown;
            QTest::addRow("minimum + 40%s", with) << QSize(40, 40) << shown;
            QTest::addRow("1280x800%s", with) << QSize(1280, 800) << shown;
        }
    }
    void noControlCoversAnother() {
        QFETCH(QSize, size);
        QFETCH(bool, notification);
        openApp();
        QTest::keyClicks(page()->usernameField(), "demo");
        QTest::keyClicks(page()->passwordField(), "secret");
        QVERIFY(buttonShown());
        // A long message on purpose, since it needs the most room in a narrow window.
        if (notification)
            emit page()->state().notificationRequested(
                {Notification::Kind::Error,
                 "Error: The server refused the customer request: No customer named ZELV", {}});
        // Layout changes caused by the typing and the notification are carried out first, so that
        // the minimum size read next is up to date.
        QCoreApplication::processEvents();
        const QSize minimum = m_app->minimumSize();
        QVERIFY2(minimum.width() > 0 && minimum.height() > 0, "the window has no minimum size");
        // The size column is read in three ways: an empty size stands for the minimum, a width
        // under 100 is added to the minimum, and anything else is the size itself. With a minimum
        // of 360x480, the 40x40 row would ask for 400x520.
        const QSize target = size.isEmpty()             ? minimum
                             : size.width() < 100 ? minimum + size
                                                  : size;
        m_app->resize(target);
        // The window cannot get smaller than its minimum, so a target below it is raised in the
        // comparison. The minimum is read again here because it may change with the resize.
        QTRY_COMPARE(m_app->size(), target.expandedTo(m_app->minimumSize()));
        QCoreApplication::processEvents();
        // The widgets have different parents, so their rectangles are all brought into the
        // window's coordinates before they are compared.
        const auto inWindow = [this](QWidget* w) {
            return QRect(w->mapTo(m_app.get(), QPoint(0, 0)), w->size());
        };
        const QList<QRect> fields{inWindow(page()->hostField()), inWindow(page()->usernameFrame()),
                                  inWindow(page()->passwordFrame()), inWindow(page()->titleBar())};
        auto* button = page()->generateButton();
        // The button's widget is larger than the circle drawn in it, and only the circle counts as
        // covering. For a widget 64 wide around a circle of 56 the ring is 4, and adjusted() takes
        // 4 off each side.
        const int ring = (button->width() - zelv::GenerateButton::kDiameter) / 2;
        const QRect circle = inWindow(button).adjusted(ring, ring, -ring, -ring);
        QList<QRect> covers{circle};
        if (notification) {
            QVERIFY(bar()->isVisible());
            covers << bar()->geometry();
            QVERIFY2(!circle.intersects(bar()->geometry()), "the button is under the notification");
        }
        // Each cover is tested against each field, the title bar included. The message gives both
        // rectangles, since a failure may depend on the machine's fonts.
        for (const QRect& cover : covers)
            for (const QRect& field : fields)
                QVERIFY2(!cover.intersects(field),
                         qPrintable(QString("%1,%2 %3x%4 covers %5,%6 %7x%8")
                                        .arg(cover.x())
                                        .arg(cover.y())
                                        .arg(cover.width())
                                        .arg(cover.height())
                                        .arg(field.x())
                                        .arg(field.y())
                                        .arg(field.width())
                                        .arg(field.height())));
        // Not being covered is not enough: a field pushed past the window's edge would pass the
        // loop above.
        for (const QRect& field : fields)
            QVERIFY(QRect(QPoint(0, 0), m_app->size()).contains(field));
        // Off unless the variable is set. Blanks in the tag become dashes, so "minimum + 40" is
        // saved as "minimum-+-40.png".
        if (const QByteArray dir = qgetenv("ZQ_SCREENSHOT_DIR"); !dir.isEmpty())
            shot().save(QString::fromUtf8(dir) + "/" +
                         QString::fromUtf8(QTest::currentDataTag()).replace(' ', '-') + ".png");
    }

    void generatedNotificationOpensTheFileOnTap() {
        openApp();
        QTemporaryDir dir;
        // The file is really created, so the notification names something that exists, as after an
        // export.
        QString path = dir.filePath("ZELV-users-test-2024-05-01.tsv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        emit page()->state().notificationRequested(
            {Notification::Kind::Generated, "Generated: " + path, path});
        QCOMPARE(bar()->currentText(), "Generated: " + path);
        QTest::mouseClick(bar(), Qt::LeftButton);
        // Waited for, since the opening need not happen within the click. The URL must be a proper
        // file URL made from the path, not the text of the notification.
        QTRY_COMPARE(m_opener.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
        QTRY_VERIFY(!bar()->isShowingMessage());
    }

    void notificationStaysFifteenSeconds_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("generated") << int(Notification::Kind::Generated);
        QTest::newRow("error") << int(Notification::Kind::Error);
    }
    void notificationStaysFifteenSeconds() {
        QFETCH(int, kind);
        openApp();
        emit page()->state().notificationRequested(
            {Notification::Kind(kind), "Generated: x.tsv", "x.tsv"});
        QVERIFY(bar()->isShowingMessage());
        // 14999 ms and then 1 ms meet the limit of 15000 ms exactly, from both sides. The manual
        // clock makes this immediate and independent of the machine's speed.
        m_clock->advance(std::chrono::milliseconds(14999));
        QVERIFY(bar()->isShowingMessage());
        m_clock->advance(std::chrono::milliseconds(1));
        QVERIFY(!bar()->isShowingMessage());
    }

    void pathOfTheWrittenFile_data() {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("local");
        QTest::newRow("plain name") << "ZELV-users-test-2024-05-01.tsv"
                                    << "ZELV-users-test-2024-05-01.tsv";
        QTest::newRow("file URL") << "file:///tmp/a%20b.tsv"
                                  << "/tmp/a b.tsv";
        QTest::newRow("host-less file URL") << "file://tmp/x.tsv"
                                            << "/tmp/x.tsv";
    }
    void pathOfTheWrittenFile() {
        QFETCH(QString, written);
        QFETCH(QString, local);
        QCOMPARE(zelv::localPathOfWrittenFile(written), local);
    }

    /// Types the demo account's credentials, presses the button and finds the
    /// file the dev server's users were written to, named in the notification.
    void typedCredentialsExportFromTheDevServer() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        openApp(server.restUrl().toString(), server.socketUrl().toString());
        QTemporaryDir out;
        page()->state().workflow().setOutputDir(out.path());

        QTest::keyClicks(page()->usernameField(), DevServer::kDemoUser);
        QTest::keyClicks(page()->passwordField(), DevServer::kDemoPassword);
        QVERIFY(buttonShown());
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QVERIFY(page()->state().busy());

        // The name the run is expected to choose, from the label of the current host and today's
        // date. The page was never moved off localhost, hence that label.
        const QString path =
            QDir(out.path()).filePath(zelv::exportFileName("localhost", QDate::currentDate()));
        QTRY_COMPARE_WITH_TIMEOUT(bar()->currentText(), "Generated: " + path, 20000);
        const QByteArray rows = zelv::test::readFile(path);
        // Covers both an empty file and the marker text compared with here; the content is printed
        // if the check fails.
        QVERIFY2(!rows.isEmpty() && rows != "<missing>", rows.constData());
        // Lines end in a bare line feed on every platform, and the tab check below shows that the
        // rows have columns.
        QVERIFY(!rows.contains('\r'));
        QVERIFY(rows.count('\t') > 0);
        // The run freed the inputs again.
        QTRY_VERIFY(!page()->state().busy());
        QVERIFY(page()->usernameField()->isEnabled());
        QVERIFY(!page()->hostField()->isDisabled());
    }

    // After a refused sign-in a new password can be typed at once: the
    // password field has the focus with the refused text selected.
    void refusedSignInSelectsThePassword() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        openApp(server.restUrl().toString(), server.socketUrl().toString());
        activate();
        QTest::keyClicks(page()->usernameField(), DevServer::kDemoUser);
        QTest::keyClicks(page()->passwordField(), "not the password");
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QTRY_COMPARE_WITH_TIMEOUT(bar()->currentText(), QString("Error: Access denied"), 15000);
        // The focus is moved after the error has been shown, so it is waited for rather than read
        // once.
        QTRY_COMPARE(focus(), static_cast<QWidget*>(page()->passwordField()));
        QCOMPARE(page()->passwordField()->selectedText(), QString("not the password"));
        // Typing replaces a selection in a line edit. Had the old text not been selected, the new
        // one would have been added to it and the comparison would fail.
        QTest::keyClicks(focus(), DevServer::kDemoPassword);
        QCOMPARE(page()->passwordField()->text(), QString(DevServer::kDemoPassword));
    }

    // Closing the window during a session cancels it; the session signs out
    // before the program ends (it waits for sessions) and reports to nobody.
    void windowClosedDuringASession_data() {
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<QByteArray>("closeAtLogLine"); ///< empty: once it signs in
        QTest::addColumn<bool>("fileWritten");
        // The server delays its replies, so the window closes while the sign-in is still
        // unanswered and nothing has been written.
        QTest::newRow("during the sign-in") << QStringList{"--delay", "1500"} << QByteArray()
                                            << false;
        QTest::newRow("during the users reply")
            << QStringList{"--stall-on", "zq.user.persister.get.users"}
            << QByteArray("zq.user.persister.get.users stalled") << false;
        // The sign-out comes after the file has been written, so this is the row in which the file
        // must exist although the window closed early.
        QTest::newRow("during the sign-out")
            << QStringList{"--stall-on", "zq.authentication.logout"}
            << QByteArray("zq.authentication.logout stalled") << true;
    }
    void windowClosedDuringASession() {
        QFETCH(QStringList, serverArgs);
        QFETCH(QByteArray, closeAtLogLine);
        QFETCH(bool, fileWritten);
        DevServer server;
        QVERIFY2(server.start(serverArgs), qPrintable(server.errorString()));
        openApp(server.restUrl().toString(), server.socketUrl().toString());
        QTemporaryDir out;
        // A reference into the window's page. It must not be used after m_app has been reset
        // below, which is why the wait there goes through a static function.
        auto& workflow = page()->state().workflow();
        workflow.setOutputDir(out.path());
        // The limits are copied, changed in one value and set again, so the others keep their
        // defaults. The short sign-out wait keeps the row with a stalled sign-out well inside the
        // 9 seconds checked below.
        auto limits = workflow.limits();
        limits.signOutWait = std::chrono::seconds(2);
        workflow.setLimits(limits);

        QTest::keyClicks(page()->usernameField(), DevServer::kDemoUser);
        QTest::keyClicks(page()->passwordField(), DevServer::kDemoPassword);
        QTest::mouseClick(page()->generateButton(), Qt::LeftButton, {},
                          page()->generateButton()->rect().center());
        QTRY_VERIFY(workflow.isRunning());
        // The two ways to hit the wanted moment: the workflow's own step for the sign-in, and for
        // the later stages the line in which the server says that it is holding a reply.
        if (closeAtLogLine.isEmpty()) {
            QTRY_VERIFY(workflow.currentProgress().step == zelv::ExportProgress::Step::SigningIn);
            QTest::qWait(200); // the request is on its way; the server holds the reply
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(server.log().contains(closeAtLogLine), 10000);
        }
        m_app->close();
        m_app.reset(); // as the program does once its window has closed

        QElapsedTimer waited;
        waited.start();
        // Runs the event loop until the sessions left behind have ended, and gives false if they
        // have not after 20 seconds. The window is gone by now, so this also shows that a session
        // can finish without it.
        QVERIFY(QCoro::waitFor(zelv::ExportWorkflow::waitForSessions(std::chrono::seconds(20))));
        QVERIFY2(waited.elapsed() < 9000, qPrintable(QString::number(waited.elapsed())));
        QCOMPARE(talvik::requestsInFlight(), 0);
        const QByteArray log = server.log();
        // Exactly one sign-out in each row. None would leave a session open on the server, and two
        // would mean that closing repeated one already sent.
        QVERIFY2(log.count("zq.authentication.logout") == 1, log.constData());
        const QString path =
            QDir(out.path()).filePath(zelv::exportFileName("localhost", QDate::currentDate()));
        QCOMPARE(QFileInfo::exists(path), fileWritten);
    }

    // ------------------------------------------------------- by keyboard alone

    void tabOrder_data() {
        // The stops are listed from the one after the user name and end with the user name itself,
        // so each row also shows that Tab goes round the whole window.
        QTest::addColumn<bool>("filled");
        QTest::addColumn<bool>("notification");
        QTest::addColumn<QStringList>("stops");
        QTest::newRow("no button yet")
            << false << false << QStringList{"password", "remember", "host", "username"};
        QTest::newRow("with the button")
            << true << false << QStringList{"password", "remember", "button", "host", "username"};
        QTest::newRow("with a notification's action")
            << true << true
            << QStringList{"password", "remember", "button", "action", "host", "username"};
    }
    void tabOrder() {
        QFETCH(bool, filled);
        QFETCH(bool, notification);
        QFETCH(QStringList, stops);
        openApp();
        activate();
        if (filled) {
            QTest::keyClicks(page()->usernameField(), "ann");
            QTest::keyClicks(page()->passwordField(), "pw");
        }
        if (notification)
            emit page()->state().notificationRequested(
                {Notification::Kind::Generated, "Generated: x.tsv", "x.tsv"});
        // Turns the names in the data rows into this run's widgets, which do not exist yet when
        // the rows are made.
        const QMap<QString, QWidget*> widgets{{"host", page()->hostField()},
                                              {"username", page()->usernameField()},
                                              {"password", page()->passwordField()},
                                              {"remember", page()->rememberBox()},
                                              {"button", page()->generateButton()},
                                              {"action", bar()->actionButton()}};
        page()->usernameField()->setFocus(Qt::TabFocusReason);
        for (const QString& stop : stops) {
            press(Qt::Key_Tab);
            QCOMPARE(focus(), widgets[stop]);
        }
        // And back.
        press(Qt::Key_Backtab);
        // After the full round the focus is on the user name, the last stop, so going back must
        // reach the one before it: with four stops that is index 2, "host".
        QCOMPARE(focus(), widgets[stops[stops.size() - 2]]);
        // Tab reaches the host field with its ring; the arrow is no stop.
        page()->hostField()->setFocus(Qt::TabFocusReason);
        // The reason given to setFocus() matters, since the ring is meant for focus that came by
        // keyboard.
        QVERIFY(page()->hostField()->frame()->focusRing());
        QCOMPARE(page()->hostField()->arrowButton()->focusPolicy(), Qt::NoFocus);
    }

    void enterStartsTheExport_data() {
        QTest::addColumn<QString>("at");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("starts");
        QTest::newRow("in the user name") << "username"
                                          << "pw" << true;
        QTest::newRow("in the password") << "password"
                                         << "pw" << true;
        QTest::newRow("on the button") << "button"
                                       << "pw" << true;
        QTest::newRow("without a password") << "username"
                                            << "" << false;
    }
    void enterStartsTheExport() {
        QFETCH(QString, at);
        QFETCH(QString, password);
        QFETCH(bool, starts);
        SilentServer silent;
        openApp(silent.rest(), silent.socket());
        activate();
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), password);
        // The casts give the branches of the conditional one common type; the button is the case
        // left over.
        QWidget* target = at == "username"   ? static_cast<QWidget*>(page()->usernameField())
                          : at == "password" ? static_cast<QWidget*>(page()->passwordField())
                                             : page()->generateButton();
        target->setFocus(Qt::TabFocusReason);
        QCOMPARE(focus(), target);
        press(Qt::Key_Return);
        // Nothing may happen without a password. 200 ms is the time given for a wrong start to
        // show, and the server must not have seen a connection either.
        if (!starts) {
            QTest::qWait(200);
            QVERIFY(!page()->state().busy());
            QCOMPARE(silent.connections, 0);
            return;
        }
        QTRY_VERIFY(page()->state().busy());
        // One press, one connection: an Enter handled by both the field and the window would show
        // up here as a second attempt.
        QTRY_COMPARE(silent.connections, 1);
        // The disabled fields hand the focus on to the button.
        QCOMPARE(focus(), page()->generateButton());
        QVERIFY(page()->generateButton()->showsFocusRing());
        // The disabled inputs are no stops: Tab keeps to the button.
        press(Qt::Key_Tab);
        QCOMPARE(focus(), page()->generateButton());
        // Ends the pending sign-in while the server still exists; it is destroyed at the end of
        // this test, before cleanup() closes the window.
        silent.hangUp();
        QTRY_VERIFY(!page()->state().busy());
    }

    // `keys` is a list of key names separated by blanks and pressed in order. `opened` and
    // `hidden` are separate results: Escape hides without opening, and the open key on an error
    // does neither.
    void notificationByKeyboard_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("hidden");
        const int generated = int(Notification::Kind::Generated);
        const int error = int(Notification::Kind::Error);
        QTest::newRow("the open key") << generated << "ctrl+o" << true << true;
        QTest::newRow("Tab to the action, Enter") << generated << "tab enter" << true << true;
        QTest::newRow("Tab to the action, Space") << generated << "tab space" << true << true;
        QTest::newRow("Escape hides it") << generated << "escape" << false << true;
        QTest::newRow("an error: Escape") << error << "escape" << false << true;
        QTest::newRow("an error offers nothing to open") << error << "ctrl+o" << false << false;
    }
    void notificationByKeyboard() {
        QFETCH(int, kind);
        QFETCH(QString, keys);
        QFETCH(bool, opened);
        QFETCH(bool, hidden);
        openApp();
        activate();
        QTemporaryDir dir;
        const QString path = dir.filePath("ZELV-users-test-2024-05-01.tsv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QTest::keyClicks(page()->usernameField(), "ann");
        QTest::keyClicks(page()->passwordField(), "pw");
        // The starting point to which the focus has to return in every row, whether the keys moved
        // it to the action or the bar was hidden from elsewhere.
        page()->generateButton()->setFocus(Qt::TabFocusReason);
        // The error carries a path too. That nothing opens in its rows is therefore due to its
        // kind and not to an empty path.
        emit page()->state().notificationRequested({Notification::Kind(kind),
                                                    kind == int(Notification::Kind::Generated)
                                                        ? "Generated: " + path
                                                        : QString("Error: Access denied"),
                                                    path});
        QVERIFY(bar()->isShowingMessage());
        QCOMPARE(bar()->actionButton()->isVisible(), kind == int(Notification::Kind::Generated));
        for (const QString& k : keys.split(' ')) {
            if (k == "ctrl+o")
                press(Qt::Key_O, Qt::ControlModifier);
            else if (k == "tab")
                press(Qt::Key_Tab);
            else if (k == "enter")
                press(Qt::Key_Return);
            else if (k == "space")
                press(Qt::Key_Space);
            else if (k == "escape")
                press(Qt::Key_Escape);
        }
        if (opened)
            QTRY_COMPARE(m_opener.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
        if (hidden)
            QTRY_VERIFY(!bar()->isShowingMessage());
        else
            QVERIFY(bar()->isShowingMessage());
        // Opening may come late, so its absence is checked after a short pause instead of at once.
        if (!opened) {
            QTest::qWait(50);
            QVERIFY(m_opener.opened.isEmpty());
        }
        // Wherever the focus went meanwhile, it is back on the button.
        QCOMPARE(focus(), page()->generateButton());
    }

    void escapeInTheOpenMenuLeavesTheNotification() {
        openApp();
        activate();
        emit page()->state().notificationRequested(
            {Notification::Kind::Generated, "Generated: x.tsv", "x.tsv"});
        page()->hostField()->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Space);
        QVERIFY(openRoute());
        // The key goes to the focused widget, so the entry must hold the focus before Escape is
        // pressed; otherwise the key could reach the notification instead of the menu.
        QTRY_COMPARE(focusedMenuRow(), 0);
        press(Qt::Key_Escape);
        QTRY_VERIFY(!m_app->findChild<zq::popup::Route*>());
        // One Escape closes one thing. The menu took the first, and only the second, pressed once
        // the focus is back on the field, hides the notification.
        QVERIFY(bar()->isShowingMessage());
        QTRY_COMPARE(focus(), page()->hostField());
        press(Qt::Key_Escape);
        QVERIFY(!bar()->isShowingMessage());
    }

    /// Types, tabs, chooses the host by arrows and exports from the dev
    /// server without a pointer, then opens the written file by key.
    void keyboardOnlyExportFromTheDevServer() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        openApp(server.restUrl().toString(), server.socketUrl().toString());
        QTemporaryDir out;
        page()->state().workflow().setOutputDir(out.path());
        // Has to come before the first focus check, as there is no focus in an inactive window.
        activate();
        auto* host = page()->hostField();

        QCOMPARE(focus(), page()->usernameField());
        QTest::keyClicks(focus(), DevServer::kDemoUser);
        // The host field comes just before the user name in the tab order, so one step back
        // reaches it.
        press(Qt::Key_Backtab);
        QCOMPARE(focus(), host);

        // The menu opens on the selected entry; the arrows move, Tab stays on
        // the entries (no hidden stops), Escape closes and changes nothing.
        press(Qt::Key_Down);
        QVERIFY(openRoute());
        // Row 0 is localhost, the current value. The entry gets the focus a little after the menu
        // opens, so the test waits before it presses the next arrow.
        QTRY_COMPARE(focusedMenuRow(), 0);
        press(Qt::Key_Down);
        QCOMPARE(focusedMenuRow(), 1);
        press(Qt::Key_Tab);
        // Inside the menu Tab moves like the Down arrow, from row 1 to row 2, instead of leaving
        // for the page behind it.
        QCOMPARE(focusedMenuRow(), 2);
        press(Qt::Key_Down);
        QCOMPARE(focusedMenuRow(), 2); // the last entry stays
        press(Qt::Key_Up);
        QCOMPARE(focusedMenuRow(), 1);
        press(Qt::Key_Escape);
        QTRY_VERIFY(!m_app->findChild<zq::popup::Route*>());
        QTRY_COMPARE(focus(), host);
        // The arrows had moved to other rows before Escape, so this shows that moving through the
        // entries does not choose one.
        QCOMPARE(page()->state().host(), QString("localhost"));

        // Enter opens it again; Space chooses the test server.
        press(Qt::Key_Return);
        QVERIFY(openRoute());
        // Row 0 again: the menu starts from the selected value, not from the row that had the
        // focus when it was last closed.
        QTRY_COMPARE(focusedMenuRow(), 0);
        press(Qt::Key_Down);
        press(Qt::Key_Space);
        QTRY_VERIFY(!m_app->findChild<zq::popup::Route*>());
        QTRY_COMPARE(focus(), host);
        QCOMPARE(page()->state().hostLabel(), QString("test"));

        // On to the password, and Enter starts the export.
        press(Qt::Key_Tab);
        QCOMPARE(focus(), page()->usernameField());
        press(Qt::Key_Tab);
        QCOMPARE(focus(), page()->passwordField());
        QTest::keyClicks(focus(), DevServer::kDemoPassword);
        press(Qt::Key_Return);
        QVERIFY(page()->state().busy());

        // The file is named after the label chosen in the menu, while the users still come from
        // the dev server whose addresses were given to openApp().
        const QString path =
            QDir(out.path()).filePath(zelv::exportFileName("test", QDate::currentDate()));
        QTRY_COMPARE_WITH_TIMEOUT(bar()->currentText(), "Generated: " + path, 20000);
        const QByteArray rows = zelv::test::readFile(path);
        QVERIFY2(!rows.isEmpty() && rows != "<missing>", rows.constData());
        QVERIFY(rows.count('\t') > 0);
        QTRY_VERIFY(!page()->state().busy());

        // The file opens by key, as a tap on the notification opens it.
        press(Qt::Key_O, Qt::ControlModifier);
        QTRY_COMPARE(m_opener.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
        QTRY_VERIFY(!bar()->isShowingMessage());
    }

    // ------------------------------------------------------ any desktop palette

    void darkDesktopPaletteReachesNoWidget_data() {
        QTest::addColumn<QString>("scene");
        QTest::newRow("typed text") << "typed";
        QTest::newRow("busy") << "busy";
        QTest::newRow("host menu open") << "menu";
        QTest::newRow("notification") << "notification";
    }
    /// The window looks the same, pixel for pixel, under a light and a dark
    /// application palette: the theme is the window's whatever the desktop's.
    void darkDesktopPaletteReachesNoWidget() {
        QFETCH(QString, scene);
        // Palette and cursor are settings of the whole application, so they are kept here and put
        // back by the guard, which also runs when a check ends the test early. Otherwise later
        // tests would run under the dark palette.
        const QPalette desktop = QApplication::palette();
        const int flashTime = QApplication::cursorFlashTime();
        QApplication::setCursorFlashTime(0); // a steady cursor, drawn the same in both shots
        auto restore = qScopeGuard([&] {
            QApplication::setPalette(desktop);
            QApplication::setCursorFlashTime(flashTime);
        });

        QList<QImage> shots;
        // The first pass uses the desktop's own palette and the second the dark one, so shots[0]
        // and shots[1] are the pair compared at the end.
        for (const QPalette& palette : {desktop, darkDesktopPalette()}) {
            // Set before the window is built, since that is when widgets take over the
            // application's colours.
            QApplication::setPalette(palette);
            // What init() does between tests is repeated here, because this test builds two
            // windows and the second has to start from the same state as the first.
            zq::ServiceRegistry::instance().resetForTesting();
            zelv::registerStartupServices();
            SilentServer silent;
            openApp(silent.rest(), silent.socket());
            activate();
            QTest::keyClicks(page()->usernameField(), "WMW ann");
            QTest::keyClicks(page()->passwordField(), "pw");
            if (scene == "busy") {
                press(Qt::Key_Return);
                QTRY_COMPARE(silent.connections, 1);
                // The turning arc of the progress indicator stands still at a
                // value, so that both shots show it alike.
                page()->progressIndicator()->setValue(0.25);
            } else if (scene == "menu") {
                page()->hostField()->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Down);
                QVERIFY(openRoute());
                QTRY_COMPARE(focusedMenuRow(), 0);
            } else if (scene == "notification") {
                emit page()->state().notificationRequested(
                    {Notification::Kind::Generated, "Generated: x.tsv", "x.tsv"});
            }
            // Taken while the scene is still on display, with the label animations at rest.
            shots << shot();

            const QImage& image = shots.last();
            if (scene == "typed") {
                // The typed text is dark on the white field: its strokes are
                // many more dark pixels than the cursor's line alone.
                auto* field = page()->usernameField();
                const QRect text(field->mapTo(m_app.get(), QPoint(0, 0)), field->size());
                // 100 of 255 is clearly dark. More than 80 such pixels must come from the letters;
                // light text on the white field, as a leaked dark palette would give, leaves too
                // few.
                const int dark = pixelsDarkerThan(image, text, 100);
                QVERIFY2(dark > 80, qPrintable(QString::number(dark)));
                // A point in the field away from the text: subtracting (4, -2) goes 4 to the left
                // and 2 down, so a corner at (300, 100) gives (296, 102). It has to be nearly
                // white under both palettes.
                QVERIFY(image.pixelColor(text.topRight() - QPoint(4, -2)).lightness() > 240);
            } else if (scene == "busy") {
                // The dimmed arrow still shows.
                auto* arrow = page()->hostField()->arrowButton();
                const QRect box(arrow->mapTo(m_app.get(), QPoint(0, 0)), arrow->size());
                // The threshold is 200 instead of 100 because a dimmed arrow is only somewhat
                // darker than its ground.
                const int shown = pixelsDarkerThan(image, box, 200);
                QVERIFY2(shown > 10, qPrintable(QString::number(shown)));
            }
            // Ends the sign-in of the busy scene; the other scenes have none, and the wait below
            // is over at once. The page must be idle before its window goes.
            silent.hangUp();
            QTRY_VERIFY(!page()->state().busy());
            // The first window has to be gone before the second is opened under the other palette,
            // and both before `silent` is destroyed.
            m_app.reset();
            // Objects given to deleteLater() normally wait for the event loop. They are deleted
            // here, so that nothing of the first window is left when the second is built.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // Compares every pixel. On a difference both pictures are saved, since the message alone
        // cannot tell where the windows differ.
        if (shots[0] != shots[1]) {
            shots[0].save(QDir::temp().filePath("tst_my_home_page-light.png"));
            shots[1].save(QDir::temp().filePath("tst_my_home_page-dark.png"));
            QFAIL("the window differs under a dark desktop palette (shots in the temp folder)");
        }
    }

    void paletteChangeReachesCopiedColours() {
        openApp();
        activate();
        // Starts from the window's own palette, so the primary colour is the only thing that
        // changes.
        QPalette changed = m_app->palette();
        const QColor primary(0xE9, 0x1E, 0x63);
        changed.setColor(QPalette::Highlight, primary);
        m_app->setPalette(changed);
        // The title bar, the host field's outline and the focused field's
        // outline all take the new primary colour.
        QCOMPARE(page()->titleBar()->palette().color(QPalette::Window), primary);
        QCOMPARE(page()->hostField()->frame()->currentBorder()->color, primary);
        QCOMPARE(page()->usernameFrame()->currentBorder()->color, primary);
    }

    // ------------------------------------------------------------ screen readers

    void accessibleNamesAndRoles() {
        openApp();
        // One row per control: what it is for a screen reader and the name it is announced with.
        // The button draws no text, so its name is the same as its tool tip.
        struct Expected {
            QObject* object;
            QAccessible::Role role;
            QString name;
        };
        const QList<Expected> expected{
            {page()->hostField(), QAccessible::ComboBox, "Host"},
            {page()->usernameField(), QAccessible::EditableText, "Username"},
            {page()->passwordField(), QAccessible::EditableText, "Password"},
            {page()->generateButton(), QAccessible::Button, "Generate ZELV user list"},
        };
        for (const Expected& e : expected) {
            // The interface may be null for an object without accessibility support, so it is
            // checked before use.
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(e.object);
            QVERIFY(iface);
            QCOMPARE(iface->role(), e.role);
            QCOMPARE(iface->text(QAccessible::Name), e.name);
        }
        // Fetched once and read again after the host has changed below: the value has to come from
        // the field at the time of asking, not from when the interface was made.
        QAccessibleInterface* host = QAccessible::queryAccessibleInterface(page()->hostField());
        QCOMPARE(host->text(QAccessible::Value), QString("localhost"));
        // The state tells a screen reader not to speak the characters typed.
        QVERIFY(
            QAccessible::queryAccessibleInterface(page()->passwordField())->state().passwordEdit);
        chooseHost(1);
        // The spoken value is the address without its label, the same text the field shows.
        QCOMPARE(host->text(QAccessible::Value), zelv::hostEntries()[1].split(' ').first());
    }
};

// Provides main() with an application object and runs the private slots above as tests. The class
// is declared in a .cpp file, so the code moc generates for its Q_OBJECT has to be included at the
// end here.
QTEST_MAIN(TestMyHomePage)
#include "tst_my_home_page.moc"
