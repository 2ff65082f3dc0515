# The dependencies of the Windows build, as scripts/build_windows leaves them
# in NORVANE_WIN_DEPS: static libraries and headers built from Debian's source
# packages, and links to the header-only libraries as installed. Each is
# given the imported target name that the Linux build's package lookups give,
# so the folders' CMakeLists are the same for both systems.
if(NOT NORVANE_WIN_DEPS)
  message(FATAL_ERROR "NORVANE_WIN_DEPS must name the dependency folder (scripts/build_windows sets it)")
endif()

# The programs' version blocks are resource scripts.
enable_language(RC)

# Windows 10 is the oldest system the programs run on; Asio chooses its
# socket calls by this version.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# Static runtime and libraries: the programs run without DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

set(deps_include ${NORVANE_WIN_DEPS}/include)
set(deps_lib ${NORVANE_WIN_DEPS}/lib)

function(norvane_win_dependency target)
  cmake_parse_arguments(DEP "" "LIBRARY" "LINK;DEFINES" ${ARGN})
  if(DEP_LIBRARY)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${deps_lib}/${DEP_LIBRARY})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps_include})
  if(DEP_LINK)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${DEP_LINK})
  endif()
  if(DEP_DEFINES)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_DEFINITIONS ${DEP_DEFINES})
  endif()
endfunction()

norvane_win_dependency(SQLite::SQLite3 LIBRARY libsqlite3.a)
norvane_win_dependency(nlohmann_json::nlohmann_json)
norvane_win_dependency(PkgConfig::ARGON2 LIBRARY libargon2.a)
# zlib is Debian's libz-mingw-w64-dev, found in the toolchain's own folder.
norvane_win_dependency(PkgConfig::LIBZIP LIBRARY libzip.a LINK z advapi32 DEFINES ZIP_STATIC)
# Boost.Asio and Boost.Beast are header-only and used as Debian installs
# them: the dependency include folder links to /usr/include/boost alone.
# FindBoost reads the version there and keeps this target, which adds
# Asio's Windows socket libraries.
norvane_win_dependency(Boost::headers LINK ws2_32 mswsock)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${deps_include} CACHE PATH "Boost's headers for the Windows build")

# The WebView2 SDK of Norvane.exe, restored from NuGet by
# scripts/build_windows into build-win/; NORVANE_WEBVIEW2_DIR is the
# package's build/native folder. The program compiles against its headers
# (WebView2::Headers) and loads the package's WebView2Loader.dll, copied
# beside it, at run time by full path, so that a missing loader ends in the
# program's own fatal box: the package's static loader is built for
# Microsoft's C runtime and does not link with mingw-w64. Without the SDK
# (no dotnet to restore it) the desktop program is left out and everything
# else is built.
if(NORVANE_WEBVIEW2_DIR)
  add_library(WebView2::Loader SHARED IMPORTED GLOBAL)
  set_target_properties(WebView2::Loader PROPERTIES
    IMPORTED_LOCATION ${NORVANE_WEBVIEW2_DIR}/x64/WebView2Loader.dll
    IMPORTED_IMPLIB ${NORVANE_WEBVIEW2_DIR}/x64/WebView2Loader.dll.lib
    INTERFACE_INCLUDE_DIRECTORIES "${NORVANE_WEBVIEW2_DIR}/include;${CMAKE_CURRENT_LIST_DIR}/mingw-include")
  add_library(WebView2::Headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(WebView2::Headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${NORVANE_WEBVIEW2_DIR}/include;${CMAKE_CURRENT_LIST_DIR}/mingw-include")
else()
  message(STATUS "No WebView2 SDK (NORVANE_WEBVIEW2_DIR): the desktop program Norvane.exe is not built")
endif()
