# Dependencies of the Windows build. Debian ships no Windows builds of them, so
# the header-only libraries are taken from the host's /usr/include through a
# folder that exposes only those (never the whole /usr/include, whose Linux
# headers would shadow the cross compiler's), and GoogleTest is built from
# Debian's source package. No OpenSSL: rtmps:// uses the system's SChannel.

set(TARVOLIN_WIN_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TARVOLIN_WIN_INCLUDE})
foreach(dir boost nlohmann spdlog fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TARVOLIN_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(tarvolin_host_headers INTERFACE)
target_include_directories(tarvolin_host_headers SYSTEM INTERFACE ${TARVOLIN_WIN_INCLUDE})

add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE tarvolin_host_headers ws2_32 mswsock)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE tarvolin_host_headers)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE tarvolin_host_headers)

# Windows 10 API level (Asio needs at least Vista's), for every target.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# Big coroutine and template objects exceed the PE section limit otherwise.
add_compile_options(-Wa,-mbig-obj)

if(TARVOLIN_TESTS)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
endif()

# Tests run under wine (tests/windows/wine-test.sh), listed when ctest runs
# rather than at build time, so that building needs no wine prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-test.sh)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Test support: processes and sockets of the Linux helpers are POSIX-only;
# the Windows build has its own temporary folders and ports.
function(tarvolin_windows_test_support out_var)
  set(sources ${${out_var}})
  list(FILTER sources EXCLUDE REGEX "/(process|ffmpeg|nginx_rtmp)\\.cpp$")
  file(GLOB windows_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/support/*.cpp)
  set(${out_var} ${sources} ${windows_support} PARENT_SCOPE)
endfunction()
set(TARVOLIN_TEST_OPTIONS -include ${CMAKE_SOURCE_DIR}/tests/windows/support/posix_env.hpp)

# Tests that drive POSIX facilities (fork, setenv, /proc, child processes,
# real peers started from the test) or Linux-only platform parts. The
# Windows platform layer has tests of its own in tests/windows/.
set(TARVOLIN_EXCLUDED_TESTS
  instance_lock_test paths_test secret_store_test startup_entry_test  # Linux platform layer
  settings_file_test http_static_test                                 # fork()
  control_api_test                                                    # kill()
  http_accept_test                                                    # setrlimit(), /proc/self/fd
  media_sync_buffer_thread_test                                       # /proc/self/task
  ingest_commands_test ingest_connection_test ingest_metadata_scan_test # POSIX sockets in the harness
  ingest_reader_test ingest_server_test ingest_limits_test
  relay_connect_test relay_send_test relay_reconnect_test             # the OpenSSL test peer (tests/windows/relay_tls_test instead)
  controller_relay_test controller_retry_series_test
  desktop_startup_test tray_model_test                                # the Linux desktop shell (no tray or web view here)
)
# Every *_e2e_test starts real peers from the test (tests/windows/smoke.sh covers them on Windows).
set(TARVOLIN_EXCLUDED_TEST_REGEX "_e2e_test$")
