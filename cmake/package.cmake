# The Debian package, built by CPack: scripts/package (or `make package`) configures a build
# for the /usr prefix and runs `cpack -G DEB` in it. One package, `sarvik`: whatever
# `cmake --install` installs (the shared library, its headers, CMake package and pkg-config file,
# sarvikcat, sarvik-demo, the Python and LuaJIT modules and the C# sources). Its dependencies
# are what dpkg-shlibdeps finds the binaries linked against, so a library added to the build
# reaches them by itself.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "polled, non-blocking networking (TCP, WebSocket, HTTP) behind a flat C interface")
set(CPACK_PACKAGE_DESCRIPTION
  "libsarvik gives programs that cannot run asynchronous code (game engines, scripting hosts, \
anything with a C FFI) TCP clients and servers, WebSocket clients and servers, one-shot HTTP \
requests and HTTP servers, all polled from the host's own loop. This package holds the shared \
library, its C header, CMake and pkg-config files, the tools sarvikcat and sarvik-demo, and the \
Python, LuaJIT and C# bindings.")
set(CPACK_PACKAGE_CONTACT "libsarvik developers")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bindings' runtimes: wanted only by hosts in those languages.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, luajit, mono-runtime")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# dpkg-shlibdeps must find our own library in the staging tree, not ask the system for it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)
include(CPack)
