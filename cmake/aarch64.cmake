# Toolchain file for functions that run on arm64 (AWS Graviton), built on an x86_64 Debian
# machine with Debian's cross compiler and the arm64 builds of Boost and zlib:
#   apt-get install g++-aarch64-linux-gnu qemu-user-static   (after dpkg --add-architecture arm64)
#   apt-get install libboost-json1.81-dev:arm64 libboost-url1.81-dev:arm64 zlib1g-dev:arm64
# (scripts/install.sh --arm64 in the runtime's source folder does both). Use it as
#   cmake -S <project> -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=<this file>
# and the runtime too must be built with it: from its source folder, or installed from such a
# build. Libraries and packages are then looked up in the arm64 multiarch folders
# (lib/aarch64-linux-gnu), never in the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Lets try_run and tests run the aarch64 executables where qemu is installed.
find_program(FS_AARCH64_EMULATOR qemu-aarch64-static)
if(FS_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FS_AARCH64_EMULATOR})
endif()
