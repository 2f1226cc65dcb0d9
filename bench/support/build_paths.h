#pragma once

#include <QString>

namespace zq::bench {

/// The dev server of this build tree.
QString devServerPath();

/// Points the dev server fixture at this build's dev server and at this
/// checkout (ZQ_DEVSERVER, ZQ_SOURCE_DIR), unless the environment already
/// names them.
void useThisBuild();

} // namespace zq::bench
