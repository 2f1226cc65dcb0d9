# Installation (GNUInstallDirs), the client library's CMake package and the
# Debian packages. Two components:
#   runtime  the programs, the dev server's sample data, the desktop entry,
#            the icon and the manual page          -> package zelv-exporter
#   dev      the client library (zq_core, talvik_api), its headers and its
#            CMake package TalvikClient               -> package zelv-exporter-dev

include(CMakePackageConfigHelpers)

# --- The programs and what a desktop needs of them.
install(TARGETS zelv-exporter zelv-export talvik-devserver
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/tools/devserver/data/zelv-sample.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/talvik-devserver COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelv-exporter.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelv-exporter.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT runtime)

# The systemd user units of the weekly export, below share/ (searched for
# user units under /usr, /usr/local and ~/.local alike). The service names
# the installed program by its path, known only once installing: the prefix
# then may differ from the configured one (a package's, or --prefix).
set(zq_unit_dir ${CMAKE_INSTALL_DATADIR}/systemd/user)
install(CODE "
  set(ZQ_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(ZQ_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  endif()
  set(zq_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${zq_unit_dir}/zelv-export@.service\")
  message(STATUS \"Installing: \${zq_unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/zelv-export@.service.in\" \"\${zq_unit}\" @ONLY)
  file(CHMOD \"\${zq_unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelv-export@.timer
  DESTINATION ${zq_unit_dir} COMPONENT runtime)

# The manual page, with the version filled in and compressed as Debian wants.
set(zq_man_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/zelv-export.1 ${zq_man_dir}/zelv-export.1 @ONLY)
add_custom_command(OUTPUT ${zq_man_dir}/zelv-export.1.gz
  COMMAND gzip -9 -n -k -f zelv-export.1
  DEPENDS ${zq_man_dir}/zelv-export.1
  WORKING_DIRECTORY ${zq_man_dir} VERBATIM)
add_custom_target(zq_man_page ALL DEPENDS ${zq_man_dir}/zelv-export.1.gz)
install(FILES ${zq_man_dir}/zelv-export.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# --- The client library: find_package(TalvikClient), link TalvikClient::TalvikClient.
add_library(talvik_client INTERFACE)
target_link_libraries(talvik_client INTERFACE talvik_api zq_core)
target_compile_features(talvik_client INTERFACE cxx_std_20)
set_target_properties(talvik_client PROPERTIES EXPORT_NAME TalvikClient)
install(TARGETS zq_core talvik_api talvik_client EXPORT TalvikClientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# The public headers: every header of the two libraries but the private
# ones. A private header is named *_p.h: only the libraries' own sources (and
# this project's programs) include it, no public header does, and it stays
# behind (the WebSocket transport under the STOMP client, the background
# thread of the app's writing, the memory advice of the readers, the parser
# under the JSON readers, the platform layer).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/core ${PROJECT_SOURCE_DIR}/src/talvik_api
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/talvik-client COMPONENT dev
  FILES_MATCHING PATTERN "*.h"
  PATTERN "*_p.h" EXCLUDE)
set(zq_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TalvikClient)
install(EXPORT TalvikClientTargets NAMESPACE TalvikClient::
  DESTINATION ${zq_config_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TalvikClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TalvikClientConfig.cmake INSTALL_DESTINATION ${zq_config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TalvikClientConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TalvikClientConfig.cmake
  ${PROJECT_BINARY_DIR}/TalvikClientConfigVersion.cmake
  DESTINATION ${zq_config_dir} COMPONENT dev)

# --- Debian packages (cpack -G DEB; scripts/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelv-exporter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZELV exporter developers")
set(CPACK_PACKAGE_CONTACT "ZELV exporter developers <zelv-exporter@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Exports the ZELV user list from a Talvik server into a TSV, CSV or XLSX file")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zelv-exporter)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# The shared libraries the programs link give most dependencies; Qt loads the
# platform plugins and OpenSSL (its TLS backend) at run time. libxlsxwriter
# writes the workbooks of zelv-export --format xlsx, libzip reads an earlier one
# for --compare-with.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# QtKeychain loads libsecret at run time to reach the Secret Service, which a
# keyring daemon provides (zelv-export --keychain, "Remember the password").
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "qt6-qpa-plugins, libssl3, libxlsxwriter4, libzip4, libsecret-1-0")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gnome-keyring")
# The notification's Open action hands the written file to xdg-open.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The desktop app zelv-exporter, the command zelv-export and the local server
talvik-devserver. The app signs in at a Talvik server, fetches the customer
ZELV's users with their metadata and groups, and writes them into a dated
tab-separated file (zelv-export also CSV, XLSX or standard output, and a
comparison with an earlier export).")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zelv-exporter-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "qt6-base-dev (>= 6.4), qcoro-qt6-dev, libsimdjson-dev, libssl3")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "The C++ client library for the Talvik server (static libraries zq_core and
talvik_api), its headers and its CMake package: find_package(TalvikClient)
and link TalvikClient::TalvikClient.")
include(CPack)
