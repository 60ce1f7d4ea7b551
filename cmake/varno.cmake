# Adds every child folder of the current source folder that has a
# CMakeLists.txt, so that new tests, tools, benchmarks and fuzzers need no
# edit of a shared list.
function(varno_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND
       EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A core static library: its folder's parent is the include root, so code
# includes "platform/data_folder.h" and so on.
function(varno_core_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A GoogleTest binary whose cases each become a CTest test, labelled "unit".
#   varno_unit_test(NAME name SOURCES ... LIBRARIES ...)
function(varno_unit_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} GTest::gtest
                        GTest::gmock GTest::gtest_main)
  # Every case runs in a network namespace of its own, so that no test can
  # reach beyond this machine (the test-only launcher is the emulator slot).
  set_target_properties(${ARG_NAME} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
  include(GoogleTest)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
endfunction()
