#pragma once

#include <QString>

/// The sample data set in the source tree this server was built from.
QString sourceTreeSampleData();
