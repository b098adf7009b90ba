# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain (posix
# threads). Programs are linked statically, so the .exe files need nothing
# but Windows' own DLLs. TOLVANE_WINDOWS_DEPS names the folder where
# scripts/windows-deps.sh installed the libraries built for Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tov_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tov_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tov_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_tov_host}-windres)

# try_compile projects read this file again; hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_tov_host})
if(TOLVANE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TOLVANE_WINDOWS_DEPS})
  set(OPENSSL_ROOT_DIR ${TOLVANE_WINDOWS_DEPS})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # Only the Windows libraries' descriptions, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${TOLVANE_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Threads get the program's stack size; 8 MiB as on Linux, where deeply
# nested JSON is refused by a depth limit rather than the stack.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--stack,8388608")
