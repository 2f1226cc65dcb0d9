// The folders of this checkout and build tree live in this one small file, so
// that the test's own source compiles the same in every checkout (and
// another clone takes it from the compiler cache).
#include "install_paths.h"

namespace zq::test::install {

QString buildDir() {
    return QStringLiteral(ZQ_BUILD_DIR);
}

QString sourceRoot() {
    return QStringLiteral(ZQ_SOURCE_ROOT);
}

QString consumerSource() {
    return QStringLiteral(ZQ_CONSUMER_SOURCE);
}

} // namespace zq::test::install
