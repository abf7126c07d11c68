# Cross build for i686 (32-bit little-endian): the word-size check. The
# binaries run natively; they name the cross toolchain's loader so that the
# machine needs no i386 C library of its own.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VESK_TRIPLET i686-linux-gnu)
set(VESK_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
if(EXISTS /usr/${VESK_TRIPLET}/lib/ld-linux.so.2)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--dynamic-linker=/usr/${VESK_TRIPLET}/lib/ld-linux.so.2")
endif()
# The unit's C library (musl) has a 64-bit time_t and 64-bit file offsets on
# 32-bit targets; glibc gives the same with these two.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
