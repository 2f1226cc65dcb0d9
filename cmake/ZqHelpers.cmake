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

# zq_discover_tests(LINKS lib... [LABELS label...] [SUPPORT file...])
#   Every tst_*.cpp in the calling folder becomes one QtTest executable and
#   one ctest case, run headless. Each is compiled against zq_test_common and
#   reuses the support library's precompiled header; its executable lands in
#   the build tree's folder of the same name.
function(zq_discover_tests)
  cmake_parse_arguments(ARG "" "" "LINKS;SUPPORT;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_LIST_DIR} NAME)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(support)
    foreach(file IN LISTS ARG_SUPPORT)
      list(APPEND support ${CMAKE_CURRENT_LIST_DIR}/${file})
    endforeach()
    add_executable(${name} ${src} ${support})
    target_link_libraries(${name} PRIVATE ${ARG_LINKS} zq_test_support zq_test_common)
    target_precompile_headers(${name} REUSE_FROM zq_test_support)
    # The meta-object code that AUTOMOC gathers for the test's headers is
    # next to nothing; loading the precompiled header for it is not.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${folder})
    add_test(NAME ${name}${ZQ_TEST_SUFFIX} COMMAND ${name})
    set_tests_properties(${name}${ZQ_TEST_SUFFIX} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZQ_DEVSERVER=${PROJECT_BINARY_DIR}/tools/devserver/talvik-devserver;ZELV_EXPORT=$<TARGET_FILE:zelv-export>;ZQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT 60
      LABELS "${ARG_LABELS};${ZQ_TEST_TREE_LABEL}")
  endforeach()
endfunction()
