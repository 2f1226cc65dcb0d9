#include "app/exporter/interrupt_watch.h"

#include "core/platform_p.h"

namespace zelv {

InterruptWatch::InterruptWatch(QObject* parent)
    : QObject(parent), m_watch(std::make_unique<zq::platform::EndSignalWatch>([this](int signal) {
          ++m_count;
          // A receiver may end the watch; nothing of it is touched after this.
          emit interrupted(signal, m_count);
      })) {}

InterruptWatch::~InterruptWatch() = default;

bool InterruptWatch::isWatching() const {
    return m_watch->isWatching();
}

QString InterruptWatch::nameOf(int signal) {
    return QString::fromStdString(zq::platform::signalName(signal));
}

} // namespace zelv
