# Cross build for s390x (64-bit big-endian), run here under qemu-user: the
# big-endian check of the byte formats.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VESK_TRIPLET s390x-linux-gnu)
set(VESK_MULTIARCH s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
# qemu looks up the program's loader and absolute library paths under -L first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${VESK_TRIPLET})
