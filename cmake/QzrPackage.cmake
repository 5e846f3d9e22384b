# `cpack -G DEB` in the build tree: one Debian package of the libraries, their headers and
# package files, and the programs, installed under /usr.
set(CPACK_PACKAGE_NAME qzr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The QZR developers")
set(CPACK_PACKAGE_CONTACT "The QZR developers" CACHE STRING "Maintainer field of the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QZR: reliable commands over UDP, library and programs")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "QZR carries commands (a 16-bit code and up to 4 GiB of data) between hosts over UDP: "
       "confirmation of every packet, retransmission, duplicate suppression, large commands and "
       "broadcast. The package holds the C++20 static libraries with their headers, CMake and "
       "pkg-config files, and the programs.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The programs' library dependencies (Qt for the demo) are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
