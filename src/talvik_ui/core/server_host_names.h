#pragma once

#include <string_view>

// The build sets the host names of the maker's servers (see the top-level
// CMakeLists.txt); this header is the one place code reads them from.
#if !defined(ZQ_TEST_SERVER_HOST) || !defined(ZQ_LIVE_SERVER_HOST)
#error "ZQ_TEST_SERVER_HOST and ZQ_LIVE_SERVER_HOST must be defined by the build"
#endif

namespace talvik::ui::hosts {

/// Host name of the Talvik test server; the configuration's defaults point here.
inline constexpr std::string_view testServer = ZQ_TEST_SERVER_HOST;
/// Host name of the Talvik live server.
inline constexpr std::string_view liveServer = ZQ_LIVE_SERVER_HOST;
/// The local development host; it is both address and label.
inline constexpr std::string_view localhost = "localhost";

} // namespace talvik::ui::hosts
