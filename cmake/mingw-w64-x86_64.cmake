# CMake toolchain file: cross-compile kestrow.exe for 64-bit Windows with
# Debian's mingw-w64 (posix thread model: g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Everything is linked statically (libgcc, libstdc++, winpthread), so the .exe
# imports only DLLs that every Windows (and every Wine prefix) has: KERNEL32,
# msvcrt, USER32, ... Check with
#   x86_64-w64-mingw32-objdump -p kestrow.exe | grep 'DLL Name'
# Override the tool prefix with -DMINGW_PREFIX=... if needed.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT DEFINED MINGW_PREFIX)
  set(MINGW_PREFIX x86_64-w64-mingw32)
endif()

set(CMAKE_C_COMPILER   ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_PREFIX}-windres)
set(CMAKE_AR           ${MINGW_PREFIX}-ar      CACHE FILEPATH "")
set(CMAKE_RANLIB       ${MINGW_PREFIX}-ranlib  CACHE FILEPATH "")
set(CMAKE_OBJDUMP      ${MINGW_PREFIX}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP        ${MINGW_PREFIX}-strip   CACHE FILEPATH "")

# Look for headers/libraries only in the mingw sysroot, programs on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static: no libgcc_s_seh-1.dll, libstdc++-6.dll, libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Opt-in (-DKESTROW_WINE_EMULATOR=ON): run built .exe files through wine in
# ctest / try_run / gtest_discover_tests. Source scripts/wine-env.sh first, so a
# persistent wineserver is already running: a wineserver started by a command
# whose output CMake/ctest reads through a pipe keeps that pipe open and hangs it.
option(KESTROW_WINE_EMULATOR "Run cross-built executables through wine" OFF)
if(KESTROW_WINE_EMULATOR)
  find_program(KESTROW_WINE_PROGRAM wine REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROW_WINE_PROGRAM})
endif()
