# Cross-compiling for the device: 32-bit ARM, hard-float, glibc (Debian's armhf).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Needs g++-arm-linux-gnueabihf and the armhf development packages installed multiarch
# (scripts/ci-armhf installs them); tests run through qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TAZU_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TAZU_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAZU_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAZU_CROSS_TRIPLET})
# pkgconf's wrapper for the triplet reads the armhf .pc files under /usr/lib/<triplet>.
set(PKG_CONFIG_EXECUTABLE ${TAZU_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for armhf")

# Programs built here run through user-mode emulation: tests, and test discovery. The target's
# loader and libraries are found where multiarch installed them, so no -L/QEMU_LD_PREFIX (a
# mismatched glibc loader crashes pthread_create).
find_program(TAZU_QEMU_ARM qemu-arm)
if(TAZU_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAZU_QEMU_ARM})
endif()

# Multiarch: both architectures share /usr. Libraries and CMake packages are looked up under
# /usr/lib/<triplet> through CMAKE_LIBRARY_ARCHITECTURE; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
