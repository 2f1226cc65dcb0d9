#pragma once

// Runs the built zelv-export (ZELV_EXPORT_BINARY) as a script would: the
// password on standard input, then what it printed and how it ended.

#include "app/test_files.h"
#include "support/run_program.h"

namespace zelv::test {

using ExportOutcome = zq::test::ProgramOutcome;

inline ExportOutcome runExport(const QStringList& arguments, const QByteArray& input,
                               const zq::test::RunOptions& options = {}) {
    return zq::test::runProgram(QStringLiteral(ZELV_EXPORT_BINARY), arguments, input, options);
}

} // namespace zelv::test
