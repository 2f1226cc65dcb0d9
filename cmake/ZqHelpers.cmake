# zq_library(NAME DIRS dir... LINKS lib...)
#   One library per folder group: every .cpp/.h below the given folders
#   belongs to it, so adding a file needs no edit here.
function(zq_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINKS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.h ${dir}/*.qrc)
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    # A folder group without sources yet still gives a linkable library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    list(APPEND sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  # Installed headers keep their paths below include/talvik-client.
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/talvik-client>)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# zq_discover_tests(LINKS lib... [SUPPORT file...])
#   Every tst_*.cpp in the calling folder becomes one QtTest executable and
#   one ctest case, run headless.
function(zq_discover_tests)
  cmake_parse_arguments(ARG "" "" "LINKS;SUPPORT;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${ARG_SUPPORT})
    target_link_libraries(${name} PRIVATE ${ARG_LINKS} Qt6::Test)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZQ_DEVSERVER=${PROJECT_BINARY_DIR}/tools/devserver/talvik-devserver;ZQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT 300
      LABELS "${ARG_LABELS}")
  endforeach()
endfunction()
