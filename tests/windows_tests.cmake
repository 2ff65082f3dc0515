# The C++ suites of the Windows build, run under Wine by scripts/test_windows
# (each executable directly, no CTest). A suite takes the test files of its
# folder that need no POSIX call and no outside program; the Windows forms of
# the OS layer have their own suite (tests/platform/win32/). The
# server itself is tested from Linux over HTTP (tests/windows/).
add_library(norvane_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/temp_dir.cpp)
target_include_directories(norvane_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(norvane_test_support PUBLIC norvane_core GTest::gtest GTest::gmock)
target_compile_definitions(norvane_test_support PRIVATE
  NORVANE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NORVANE_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}")

function(norvane_windows_tests folder library)
  list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/)
  add_executable(tests_${folder} ${ARGN})
  target_link_libraries(tests_${folder} PRIVATE norvane_test_support GTest::gtest_main ${library})
endfunction()

# Without the WebView2 SDK (no dotnet) there is no Norvane.exe: the tests
# that need it or its loader are left out with it.
if(TARGET Norvane)
  norvane_windows_tests(platform norvane_platform command_line_test.cpp win32/platform_win32_test.cpp
    win32/desktop_win32_test.cpp)
  # The desktop calls' test loads a copy of the WebView2 loader.
  add_dependencies(tests_platform Norvane)
else()
  norvane_windows_tests(platform norvane_platform command_line_test.cpp win32/platform_win32_test.cpp)
endif()
norvane_windows_tests(core norvane_core audit_test.cpp db_test.cpp json_file_test.cpp migrations_test.cpp settings_test.cpp
  text_test.cpp)
norvane_windows_tests(ledger norvane_ledger
  device_dao_test.cpp device_json_test.cpp device_rows_test.cpp device_service_test.cpp password_test.cpp
  user_dao_test.cpp user_json_test.cpp user_service_test.cpp xlsx_corpus_test.cpp xlsx_reader_test.cpp
  xlsx_writer_test.cpp)
norvane_windows_tests(webclient norvane_webclient assets_test.cpp)
norvane_windows_tests(fonts norvane_fonts font_catalogue_test.cpp)
norvane_windows_tests(server norvane_server http_util_test.cpp)
norvane_windows_tests(desktop norvane_desktop_flow shell_rules_test.cpp shell_flow_test.cpp)
if(TARGET Norvane)
  norvane_windows_tests(apps "version;norvane_platform" win32/version_resource_test.cpp)
  # The version test reads the desktop program's block too.
  add_dependencies(tests_apps Norvane)
endif()
