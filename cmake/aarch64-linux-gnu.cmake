# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for 64-bit Arm with Debian's multiarch toolchain (g++-aarch64-linux-gnu) and the arm64 libraries
# installed beside the machine's own (dpkg --add-architecture arm64); built programs run under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# qemu finds the arm64 loader and libraries under the cross root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
