# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
# The executables run on an ARM64 machine, or here under qemu-aarch64 with
# the cross sysroot, which CMake also uses to list the tests of each test
# executable. Libraries built for the target (GoogleTest) are found in the
# sysroot or under KORVANEL_TARGET_PREFIX, never in the host's /usr.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KORVANEL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KORVANEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVANEL_CROSS_TRIPLE}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${KORVANEL_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANEL_CROSS_TRIPLE} ${KORVANEL_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
