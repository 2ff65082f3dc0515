# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain in its
# POSIX thread model (std::thread and std::mutex need it). Used by
# scripts/build_windows; the dependencies it builds lie under NORVANE_WIN_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVANE_MINGW_TRIPLET}-windres)

# Only the toolchain's own folder and our dependency folder are searched for
# libraries and headers; the build machine's /usr never is.
set(CMAKE_FIND_ROOT_PATH /usr/${NORVANE_MINGW_TRIPLET})
if(DEFINED ENV{NORVANE_WIN_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{NORVANE_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
