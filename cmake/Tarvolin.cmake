# Shared build rules. Every module is one static library `tarvolin_<module>`
# built from the .cpp files directly in its folder (main.cpp is the binary's).

function(tarvolin_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(tarvolin_${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(tarvolin_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarvolin_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test executable per tests/<module>/<name>_test.cpp, linked with the
# module library and the shared test support. Labels:
#   *_e2e_test.cpp   -> e2e (real peers; not run under sanitizers)
#   otherwise        -> unit
# A name containing "fixedport" takes the fixed_ports resource lock.
function(tarvolin_module_tests module)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    if(base IN_LIST TARVOLIN_EXCLUDED_TESTS OR (TARVOLIN_EXCLUDED_TEST_REGEX AND base MATCHES "${TARVOLIN_EXCLUDED_TEST_REGEX}"))
      continue()
    endif()
    set(target ${module}_${base})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE tarvolin_${module} tarvolin_testsupport GTest::gmock GTest::gtest_main)
    set(label unit)
    set(timeout 120)
    if(base MATCHES "_e2e_test$")
      set(label e2e)
      set(timeout 600)
    endif()
    set(props LABELS ${label} TIMEOUT ${timeout})
    if(base MATCHES "fixedport")
      list(APPEND props RESOURCE_LOCK fixed_ports)
    endif()
    # Parameterised cases are named by their suite's name generator; the
    # printed parameter (raw bytes for a struct) stays out of the test name.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
  endforeach()
endfunction()

# libFuzzer targets: <module>/fuzz/<name>_fuzz.cpp.
function(tarvolin_add_fuzz_targets)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/fuzz/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(dir ${dir} DIRECTORY)
    get_filename_component(module ${dir} NAME)
    add_executable(${base} ${src})
    target_link_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${base} PRIVATE tarvolin_${module})
  endforeach()
endfunction()
