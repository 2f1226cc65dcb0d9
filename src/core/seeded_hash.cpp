#include "core/seeded_hash.h"

#include <QByteArrayView>
#include <QHash>

namespace zq {

std::size_t seededHash(std::string_view text) {
    static const std::size_t seed = [] {
        const std::size_t s = QHashSeed::globalSeed();
        return s != 0 ? s : std::size_t(1); // Qt takes a seed of 0 as none
    }();
    return qHash(QByteArrayView(text.data(), qsizetype(text.size())), seed);
}

} // namespace zq
