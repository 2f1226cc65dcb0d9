// The build's own folders live in this one small file, so that every
// benchmark's own source compiles the same in every checkout (and another
// clone takes it from the compiler cache).
#include "build_paths.h"

#include <QtGlobal>

namespace zq::bench {

QString devServerPath() {
    return QStringLiteral(ZQ_BENCH_DEVSERVER);
}

void useThisBuild() {
    if (qEnvironmentVariableIsEmpty("ZQ_DEVSERVER"))
        qputenv("ZQ_DEVSERVER", ZQ_BENCH_DEVSERVER);
    if (qEnvironmentVariableIsEmpty("ZQ_SOURCE_DIR"))
        qputenv("ZQ_SOURCE_DIR", ZQ_BENCH_SOURCE_DIR);
}

} // namespace zq::bench
