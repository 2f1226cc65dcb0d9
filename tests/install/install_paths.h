#pragma once

#include <QString>

namespace zq::test::install {

/// This build tree.
QString buildDir();
/// This checkout.
QString sourceRoot();
/// The consumer project's sources in this checkout.
QString consumerSource();

} // namespace zq::test::install
