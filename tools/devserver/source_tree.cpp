// Where the sample data set lies in the source tree the server was built
// from. The one file that knows that folder: every other file compiles the
// same in any checkout, so the compiler cache serves them to another clone.
#include "source_tree.h"

QString sourceTreeSampleData() {
    return QStringLiteral(ZQ_DEVSERVER_SAMPLE_DATA);
}
