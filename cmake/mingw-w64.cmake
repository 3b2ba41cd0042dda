# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the
# posix thread model, which std::thread and std::mutex need).
#
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
#
# The libraries are header-only on this path. The cross compiler sees only a folder of links to
# their headers (see cmake/HeaderOnlyDeps.cmake), never the rest of /usr/include, whose glibc
# and Linux headers would silently replace mingw's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QB_MINGW_TRIPLE}-windres)

# Libraries and packages come from mingw's own tree only; programs that run during the build
# (none so far) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level for Asio; one static executable: no libstdc++, libgcc or winpthread DLL
# to ship beside it.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# Beast's translation unit has more sections than a COFF object holds unoptimised.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Symbols roughly double the size of the .exe that is shipped.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# The header-only libraries; the project defines their targets itself (cmake/HeaderOnlyDeps).
set(QB_HEADER_ONLY_DEPS ON CACHE BOOL "Use Boost, nlohmann/json, spdlog and fmt as headers only")
set(QB_HEADER_ONLY_SOURCE_DIR /usr/include CACHE PATH
    "Where the header-only libraries' folders (boost, nlohmann, spdlog, fmt) are")
# GoogleTest is built from its sources with the cross compiler.
set(QB_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")

# Test programs run under Wine (Debian's wine64 keeps its loader out of PATH). The caller
# provides the Wine prefix (scripts/test-windows.sh).
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
