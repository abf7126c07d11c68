# Shared part of the cross toolchain files. Expects VESK_TRIPLET (compiler
# prefix), VESK_MULTIARCH (Debian's library folder name) and a sysroot of the
# dependencies in VESK_SYSROOT (cache variable or environment), as made by
# .ci/cross-sysroot. The C library and libstdc++ come from the cross
# toolchain itself (/usr/${VESK_TRIPLET}).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VESK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_TRIPLET}-g++)

if(NOT VESK_SYSROOT)
  set(VESK_SYSROOT "$ENV{VESK_SYSROOT}")
endif()
if(NOT VESK_SYSROOT)
  message(FATAL_ERROR "set VESK_SYSROOT to the dependency sysroot (.ci/cross-sysroot)")
endif()
set(VESK_SYSROOT "${VESK_SYSROOT}" CACHE PATH "sysroot of the cross build's dependencies")
# try_compile projects see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_SYSROOT VESK_TRIPLET VESK_MULTIARCH)

set(CMAKE_FIND_ROOT_PATH ${VESK_SYSROOT} /usr/${VESK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${VESK_MULTIARCH})

set(ENV{PKG_CONFIG_LIBDIR} "${VESK_SYSROOT}/usr/lib/${VESK_MULTIARCH}/pkgconfig:${VESK_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VESK_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

set(_vesk_libdir "${VESK_SYSROOT}/usr/lib/${VESK_MULTIARCH}")
# Debian 12 puts some libraries (zlib, for one) in /lib rather than /usr/lib.
set(_vesk_rootlibdir "${VESK_SYSROOT}/lib/${VESK_MULTIARCH}")
# DT_RPATH rather than RUNPATH, so that libraries loaded by other libraries
# (libgmp by libtomcrypt) are found in the sysroot too.
set(_vesk_link "-L${_vesk_libdir} -L${_vesk_rootlibdir} -Wl,-rpath-link,${_vesk_libdir}:${_vesk_rootlibdir} -Wl,--disable-new-dtags")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vesk_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_vesk_link}")
# Binaries built here also run here (natively or under qemu-user) and find
# the dependencies in the sysroot; a build for the unit clears this.
set(CMAKE_BUILD_RPATH "${_vesk_libdir};${_vesk_rootlibdir};/usr/${VESK_TRIPLET}/lib")
