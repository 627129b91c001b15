# Cross build for the camera's Cortex-A53 cores (Debian's aarch64-linux-gnu toolchain and
# the :arm64 multiarch libraries); test programs run under QEMU user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a53")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a53")

# The cross C library lives under /usr/aarch64-linux-gnu, the multiarch libraries under
# / (/usr/lib/aarch64-linux-gnu, headers in /usr/include). Programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test discovery and CTest run the programs through the emulator. No -L prefix: the
# multiarch loader and libraries are found at their usual paths, and with a prefix a
# threaded program spins for ever.
# G_SLICE=always-malloc: the emulator keeps its translation tables in GLib's slice
# allocator, whose global lock another emulated thread may hold (a thread ending, say)
# when a threaded program forks; the child's emulator then waits on it for ever before
# the child reaches exec. The C library's malloc is safe across fork. The variable
# reaches every program started from a test through the inherited environment.
find_program(ZUL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
find_program(ZUL_ENV env REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUL_ENV} G_SLICE=always-malloc ${ZUL_QEMU_AARCH64})
