# Shared build rules. Every folder of sources is one static library
# `tarvolin_<name>` built from the .cpp files directly in it (main.cpp is the
# binary's). A library's sources may include headers of the tree only from its
# own folders and from the folders of the tarvolin libraries it links (DEPS);
# a build step checks every include line, so a wrong arrow fails the build
# although all libraries share one include root. Another build step fails
# when two libraries define a class of one name.
set(TARVOLIN_MODULE_FOLDERS common platform ring_buffer rtmp_server server desktop_app)

# The folders the tarvolin libraries among `targets` stand for (others add none).
function(tarvolin_dirs_of out_var)
  set(dirs "")
  foreach(target ${ARGN})
    if(TARGET ${target})
      get_target_property(target_dirs ${target} TARVOLIN_DIRS)
      if(target_dirs)
        list(APPEND dirs ${target_dirs})
      endif()
    endif()
  endforeach()
  set(${out_var} ${dirs} PARENT_SCOPE)
endfunction()

# tarvolin_library(<name> DIR <folder> [DEPS ...] [LAYERS ...] [EXTRA_SOURCES ...]
#                  [ALLOW_INCLUDES <header> ...])
# LAYERS are linked like DEPS, and users of the library may include from
# their folders too: a module's top library stands for its layers.
function(tarvolin_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LAYERS;EXTRA_SOURCES;ALLOW_INCLUDES" ${ARGN})
  list(APPEND ARG_DEPS ${ARG_LAYERS})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(tarvolin_${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(tarvolin_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarvolin_${name} PUBLIC ${ARG_DEPS})
  tarvolin_dirs_of(layer_dirs ${ARG_LAYERS})
  set_target_properties(tarvolin_${name} PROPERTIES TARVOLIN_DIRS "${ARG_DIR};${layer_dirs}")

  set(dirs ${ARG_DIR})
  foreach(src ${ARG_EXTRA_SOURCES})
    get_filename_component(src_dir ${src} DIRECTORY)
    file(RELATIVE_PATH src_dir ${CMAKE_SOURCE_DIR} ${src_dir})
    list(APPEND dirs ${src_dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  tarvolin_dirs_of(dep_dirs ${ARG_DEPS})
  set(allowed ${dirs} ${dep_dirs})
  set(checked "")
  foreach(dir ${dirs})
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND checked ${files})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/tarvolin_${name}.layer-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} "-DDIRS=${dirs}" "-DALLOWED=${allowed}"
            "-DALLOW_INCLUDES=${ARG_ALLOW_INCLUDES}" "-DMODULES=${TARVOLIN_MODULE_FOLDERS}"
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layer.cmake
    DEPENDS ${checked} ${CMAKE_SOURCE_DIR}/cmake/check_layer.cmake
    COMMENT "Checking the include arrows of tarvolin_${name}"
    VERBATIM)
  add_custom_target(tarvolin_${name}_layers DEPENDS ${stamp})
  add_dependencies(tarvolin_${name} tarvolin_${name}_layers)

  string(REPLACE ";" "," dirs_joined "${dirs}")
  set_property(GLOBAL APPEND PROPERTY TARVOLIN_LIBRARY_FOLDERS "${name}:${dirs_joined}")
  set_property(GLOBAL APPEND PROPERTY TARVOLIN_LIBRARY_FILES ${checked})
endfunction()

# After every library is defined: a build step, run before any library is
# built, that fails when one class or struct name is defined in two of them
# or in two files of one (cmake/check_class_names.cmake).
function(tarvolin_check_class_names)
  get_property(libraries GLOBAL PROPERTY TARVOLIN_LIBRARY_FOLDERS)
  get_property(files GLOBAL PROPERTY TARVOLIN_LIBRARY_FILES)
  set(stamp ${CMAKE_BINARY_DIR}/tarvolin.class-names-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLIBRARIES=${libraries}" -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_class_names.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/check_class_names.cmake
    COMMENT "Checking that each class name is defined in one place"
    VERBATIM)
  add_custom_target(tarvolin_class_names DEPENDS ${stamp})
  foreach(entry ${libraries})
    string(REGEX REPLACE ":.*$" "" name "${entry}")
    add_dependencies(tarvolin_${name} tarvolin_class_names)
  endforeach()
endfunction()

# A module whose sources lie in the folder of the same name.
function(tarvolin_module name)
  tarvolin_library(${name} DIR ${name} ${ARGN})
endfunction()

# A module made of layer libraries only: one name that links them all, and
# whose users may include from all their folders.
function(tarvolin_module_of name)
  cmake_parse_arguments(ARG "" "" "LAYERS" ${ARGN})
  add_library(tarvolin_${name} INTERFACE)
  target_link_libraries(tarvolin_${name} INTERFACE ${ARG_LAYERS})
  tarvolin_dirs_of(layer_dirs ${ARG_LAYERS})
  set_target_properties(tarvolin_${name} PROPERTIES TARVOLIN_DIRS "${layer_dirs}")
endfunction()

# One test executable per tests/<module>/<name>_test.cpp, linked with the
# module library and the shared test support. Labels:
#   *_e2e_test.cpp   -> e2e (real peers; the ThreadSanitizer stage leaves them out)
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
