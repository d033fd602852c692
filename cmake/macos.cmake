# Cross-building macOS bundles here (tools/release/macos_tools.py makes the pieces; the lane
# names their folder in VOSTRIMEL_MACOS_TOOLS, which try_compile inherits):
# zig's clang compiles, Debian's clang links with lld, against a stand-in SDK.
set(CMAKE_SYSTEM_NAME Darwin)
set(VOSTRIMEL_MACOS_TOOLS "$ENV{VOSTRIMEL_MACOS_TOOLS}")
set(CMAKE_C_COMPILER "${VOSTRIMEL_MACOS_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${VOSTRIMEL_MACOS_TOOLS}/c++")
set(CMAKE_OSX_SYSROOT "${VOSTRIMEL_MACOS_TOOLS}/sdk")
# Architecture and deployment target come from the wrappers' target triples;
# CMake adds -arch and -mmacosx-version-min from these.
set(CMAKE_OSX_ARCHITECTURES "$ENV{VOSTRIMEL_MACOS_ARCH}")
set(CMAKE_OSX_DEPLOYMENT_TARGET "$ENV{VOSTRIMEL_MACOS_MINOS}")
set(CMAKE_SYSTEM_PROCESSOR "$ENV{VOSTRIMEL_MACOS_ARCH}")
# CMake's checks compile and never link: the bundles are linked by Debian's
# clang (LINKER_LANGUAGE C), and a C++ link would make zig build macOS's
# libc++ for the target, minutes of work that nothing here uses.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# No C++ modules here: scanning for them would need clang-scan-deps, which zig lacks.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
