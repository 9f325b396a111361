# kelvo_library(<name> [DEPS <targets>...])
# One static library per source folder: every .cc file of the folder calling this.
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Where every test run by ctest keeps its temporary files: TMPDIR of each test, so that TempDir,
# mktemp and every program a test starts put their folders under the build tree, and a test ended
# at its time limit leaves nothing in the system temporary folder.
# (made when the tests are configured, tests/CMakeLists.txt)
set(KELVO_TEST_TMPDIR ${PROJECT_BINARY_DIR}/tmp)

# The one time limit of every test, for every ctest run (`make test` passes none of its own). A test
# takes seconds; the limit only ends one that hangs.
set(KELVO_TEST_TIMEOUT_SECONDS 300)

# kelvo_tests(<folder> LIBS <targets>...)
# One test program per *_test.cc file of tests/<folder>: test_<folder>_<file>.
function(kelvo_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" base ${base})
    set(target test_${folder}_${base})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} kelvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      KELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${KELVO_TEST_TIMEOUT_SECONDS} ENVIRONMENT "TMPDIR=${KELVO_TEST_TMPDIR}")
  endforeach()
endfunction()
