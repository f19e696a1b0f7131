# Cross build for 32-bit ARM boards (Debian armhf) with Debian's cross compiler
# and the armhf multiarch -dev packages (scripts/install-deps --cross):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=packaging/armhf-toolchain.cmake
# Programs built here run on this machine under qemu-arm user emulation, which
# is how CTest runs the test suite (and how GoogleTest lists its tests).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The cross toolchain's own root first; "/" as well, because the multiarch
# packages install into /usr/lib/arm-linux-gnueabihf and /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the armhf .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Programs run with the armhf multiarch C library (libc6:armhf, beside the
# armhf -dev packages), not with the cross toolchain's copy in
# /usr/arm-linux-gnueabihf: "-L /usr/arm-linux-gnueabihf" would pair that
# copy's loader with the multiarch libc.so.6 found through ld.so.cache, and a
# loader and C library of different builds crash as soon as a thread starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
