#pragma once

// Runs the built zelv-export (the path in ZELV_EXPORT, which ctest sets) as a
// script would: the password on standard input, then what it printed and
// how it ended.

#include "app/test_files.h"
#include "support/run_program.h"

namespace zelv::test {

using ExportOutcome = zq::test::ProgramOutcome;

/// The built zelv-export.
inline QString exportBinary() {
    return qEnvironmentVariable("ZELV_EXPORT");
}

inline ExportOutcome runExport(const QStringList& arguments, const QByteArray& input,
                               const zq::test::RunOptions& options = {}) {
    return zq::test::runProgram(exportBinary(), arguments, input, options);
}

} // namespace zelv::test
