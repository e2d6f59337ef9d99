# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for 64-bit Arm with Debian's multiarch toolchain (g++-aarch64-linux-gnu) and the arm64 libraries
# installed beside the machine's own (dpkg --add-architecture arm64); built programs run under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Built programs run under qemu with the loader of the multiarch libc6:arm64 where it is installed, so that the
# loader and the arm64 libraries it loads from /usr/lib/aarch64-linux-gnu are one build: the cross toolchain's own
# older copy under /usr/aarch64-linux-gnu, mixed with them, leaves every forked child spinning.
if(EXISTS /lib/ld-linux-aarch64.so.1)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
