/*
 * Drives the tracer through small sample callers and feeds its text helpers tables of input. The
 * trace tests set the root level, collect what a listener receives, then compare message, level
 * and logger name with the calling method. The table tests skip logging: they hand stack texts to
 * contextOfApp and compiler-style signatures to qualifiedName. The root level outlives a single
 * test, so cleanup sets it back after each one.
 */
#include "core/tracer.h"

#include <QTest>

namespace {

/// Collects the records while it lives.
struct Records {
    std::vector<zq::LogRecord> list;
    // Declared after list, so the list already exists when the constructor registers the listener.
    // The listener captures this, so the object must stay at one address while it is registered.
    zq::Logger::ListenerId id;
    Records() : id(zq::Logger::onRecord([this](const zq::LogRecord& r) { list.push_back(r); })) {}
    ~Records() { zq::Logger::removeListener(id); }
};

class HomeState : public zq::ZQTracerMixin {
public:
    void ON_HostChanged() { trace(zq::Logger::named("this"), "localhost"); }
    void EB_WebSocketConnected() { trace(zq::Logger::named("this")); }
    void fromLambda() {
        // The lambda captures nothing, so trace must be callable without an object. The name
        // expected for this call is that of the enclosing method, HomeState.fromLambda, with no
        // trace of the lambda.
        auto handler = [] { trace(zq::Logger::named("this")); };
        handler();
    }
};

template <class T> struct Box {
    // The const, the comma inside the map's template arguments and the class template all end up
    // in the signature. The name read from it must still be plain Box.value.
    int value(int, const std::map<int, int>&) const {
        zq::ZQTracerMixin::trace(zq::Logger::named("Box"));
        return 0;
    }
};

} // namespace

class TestTracer : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, so the WARNING level of one
    // test cannot silence the next.
    void cleanup() { zq::Logger::setRootLevel(zq::Level::INFO); }

    void nothingAtWarning() {
        zq::Logger::setRootLevel(zq::Level::WARNING);
        Records records;
        HomeState().ON_HostChanged();
        HomeState().EB_WebSocketConnected();
        QVERIFY(records.list.empty());
    }

    void namesTheCallerAtInfo() {
        zq::Logger::setRootLevel(zq::Level::INFO);
        Records records;
        HomeState state;
        state.ON_HostChanged();
        state.EB_WebSocketConnected();
        state.fromLambda();
        Box<int>().value(1, {});
        // One record per call, in call order, so the indexes below match the four calls above.
        QCOMPARE(records.list.size(), 4u);
        // The extra argument given to trace appears in parentheses after the name. The calls
        // without one give the bare name, as the next records show.
        QCOMPARE(records.list[0].message, std::string("HomeState.ON_HostChanged(localhost)"));
        QCOMPARE(records.list[0].level, zq::Level::INFO);
        QCOMPARE(records.list[0].loggerName, std::string("this"));
        QCOMPARE(records.list[1].message, std::string("HomeState.EB_WebSocketConnected"));
        QCOMPARE(records.list[2].message, std::string("HomeState.fromLambda"));
        QCOMPARE(records.list[3].message, std::string("Box.value"));
    }

    // The rows follow one rule: take the second line, trim it, split it at single blanks and use
    // the last piece but one. "#1 name (loc)" gives name; a missing or empty line, or a single
    // piece, gives "<unknown>".
    void contextOfApp_data() {
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("context");
        QTest::newRow("empty") << ""
                               << "<unknown>";
        QTest::newRow("one line") << "#0      ZQTracerMixin.trace (tracer.cpp:1:1)"
                                  << "<unknown>";
        QTest::newRow("one line with line break")
            << "#0      ZQTracerMixin.trace (tracer.cpp:1:1)\n"
            << "<unknown>";
        // Only the frame numbered 1 counts: frame 0 is the tracer itself, and the third line is
        // ignored.
        QTest::newRow("caller frame") << "#0      ZQTracerMixin.trace (a.cpp:1:1)\n#1      "
                                         "HomeState.ON_Click (home.cpp:12:5)\n"
                                         "#2      main (main.cpp:3:1)"
                                      << "HomeState.ON_Click";
        QTest::newRow("caller frame with blanks around")
            << "#0 x (y)\n   #1      VertxEventBusSTOMP.ON_Connect (stomp.cpp:8:3)   \n"
            << "VertxEventBusSTOMP.ON_Connect";
        QTest::newRow("one piece only") << "#0 x (y)\nlonely"
                                        << "<unknown>";
        QTest::newRow("empty second line") << "#0 x (y)\n\n#2 a b"
                                           << "<unknown>";
        // Runs of blanks give empty pieces, and they count.
        QTest::newRow("two blanks before the end") << "#0\n#1 name  (loc)"
                                                   << "";
        QTest::newRow("two pieces") << "#0\nname (loc)"
                                    << "name";
    }
    void contextOfApp() {
        QFETCH(QString, stack);
        QFETCH(QString, context);
        QCOMPARE(QString::fromStdString(zq::ZQTracerMixin::contextOfApp(stack.toStdString())),
                 context);
    }

    // The expected name is the class and the method joined by a dot, with namespaces, return type,
    // arguments and template arguments dropped. A function without a class keeps its bare name.
    void qualifiedName_data() {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("name");
        QTest::newRow("member") << "void talvik::ui::HomeState::ON_Click()"
                                << "HomeState.ON_Click";
        QTest::newRow("const with arguments")
            << "int ns::C::m(int, const std::map<int, int>&) const"
            << "C.m";
        // The return type holds "::", commas and blanks inside nested angle brackets, and none of
        // them may be taken for the start of the method's name.
        QTest::newRow("coroutine return type")
            << "QCoro::Task<std::vector<int, std::allocator<int> > > ns::Flow::doWorkflow()"
            << "Flow.doWorkflow";
        QTest::newRow("template class") << "void ns::Box<T>::run() [with T = int]"
                                        << "Box.run";
        QTest::newRow("lambda in a method") << "talvik::Bus::fire()::<lambda()>"
                                            << "Bus.fire";
        QTest::newRow("constructor") << "talvik::Bus::Bus()"
                                     << "Bus.Bus";
        QTest::newRow("free function") << "int main(int, char**)"
                                       << "main";
        QTest::newRow("anonymous namespace") << "void {anonymous}::helper()"
                                             << "helper";
        QTest::newRow("anonymous namespace, other spelling")
            << "void (anonymous namespace)::Foo::helper()"
            << "Foo.helper";
        // The first pair of parentheses belongs to the operator's name and the second is the
        // parameter list, so cutting at the first "(" would lose part of the name.
        QTest::newRow("call operator") << "void ns::F::operator()() const"
                                       << "F.operator()";
        QTest::newRow("not a signature") << ""
                                         << "";
        QTest::newRow("no parameter list") << "main"
                                           << "";
    }
    void qualifiedName() {
        QFETCH(QString, signature);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(zq::ZQTracerMixin::qualifiedName(signature.toStdString())),
                 name);
    }

    void unknownCallerLogsUnknown() {
        // A call site without a function name still gives one frame line that
        // contextOfApp reads as "<unknown>".
        auto text = zq::ZQTracerMixin::stackTextFor(std::source_location());
        QCOMPARE(zq::ZQTracerMixin::contextOfApp(text), std::string("<unknown>"));
    }
};

QTEST_GUILESS_MAIN(TestTracer)
#include "tst_tracer.moc"
