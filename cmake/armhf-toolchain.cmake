# The meter's target: ARMv7 with hardware floating point (VF50/VF61,
# Cortex-A5), built with Debian's cross compiler against the multiarch
# :armhf packages of the libraries (installed by scripts/setup.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(ORVEX_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ORVEX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEX_CROSS_TRIPLET}-g++)
# Finds the :armhf libraries in /usr/lib/arm-linux-gnueabihf and their
# CMake package files there; headers of /usr/include are shared.
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVEX_CROSS_TRIPLET})

# Never link a library of the build machine by mistake: outside the
# compiler's own sysroot, only the multiarch directories of the target.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVEX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config answers for the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORVEX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (tests, test discovery) run under qemu's user-mode
# emulator; binfmt_misc is not needed since the emulator is named. Their
# libraries are the multiarch :armhf ones of this machine, C library
# included (libc6:armhf): "-L /" loads them with their own dynamic loader.
# The cross compiler's older copy in /usr/arm-linux-gnueabihf must not be
# the loader: it would meet the newer libc from the library cache, and
# their private interface differs (a forked child crashes at once).
find_program(ORVEX_QEMU_ARM qemu-arm-static)
if(ORVEX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEX_QEMU_ARM} -L /)
endif()

# Debian's armhf baseline (ARMv7-A, VFPv3-D16, Thumb-2), which the
# libraries are built for too; scheduled for the meter's Cortex-A5. The
# notes on a GCC 7.1 change of argument passing concern mixing compilers.
set(CMAKE_C_FLAGS_INIT "-mtune=cortex-a5 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-mtune=cortex-a5 -Wno-psabi")
# The meter's build is Release at -O2: smaller than -O3 in the module's
# flash and memory, and what Debian builds its armhf packages with.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
