# Debian packages made by `cpack -G DEB` from a build configured with -DCMAKE_INSTALL_PREFIX=/usr:
# libtelk8 (the shared library), libtelk-dev (header, static library, pkg-config and CMake files,
# documentation and examples) and telk (the command-line tool).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libtelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the libtelk developers")
set(CPACK_PACKAGE_CONTACT "the libtelk developers <libtelk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client-side URL transfer library")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(telk_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtelk${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON) # the dependencies' runtime packages, from dpkg-shlibdeps
set(CPACK_DEBIAN_LIB_DESCRIPTION "client-side URL transfer library
 Transfers data to and from servers named by URLs, through blocking, multi
 (polled or event-driven) and share interfaces.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtelk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# A static link needs the dependencies' development files (pkg-config --static names them).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libtelk${PROJECT_VERSION_MAJOR} (= ${telk_deb_version}), libssl-dev, libssh2-1-dev, zlib1g-dev, libbrotli-dev, libzstd-dev, libpsl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client-side URL transfer library (development files)
 The C header, the static library, pkg-config and CMake package files, the
 reference documentation and the examples.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME telk)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION web)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libtelk${PROJECT_VERSION_MAJOR} (= ${telk_deb_version})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line URL transfer tool
 Downloads and uploads the URLs it is given, one after the other or in
 parallel.")

include(CPack)
