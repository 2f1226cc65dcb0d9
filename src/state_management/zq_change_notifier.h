#pragma once

#include "core/change_notifier.h"

namespace zq {

/// The base class of the kit's observable models: listeners are added and
/// removed, and notifying calls every current listener in the order they
/// were added.
class ZQChangeNotifier : public ChangeNotifier {
public:
    ZQChangeNotifier() = default;
};

} // namespace zq
