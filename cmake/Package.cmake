# `cpack -G DEB` in the build directory makes the Debian package from the
# rules of cmake/Install.cmake and the binary's own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vantrel")
set(CPACK_PACKAGE_CONTACT "vantrel maintainers <maintainers@users.noreply.c-seed-3d9ea045.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP and UDP port forwarder")
set(CPACK_PACKAGE_DESCRIPTION
    "One long-running process listens on the TCP and UDP addresses of a small
configuration file and relays each entry's traffic to its target: whole TCP
connections byte for byte, with half-closes passed on, and UDP datagrams
through a socket of each client's own, with one reply sent back. Addresses
may be IPv4, IPv6 or host names. A hardened systemd unit comes with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The version is the project's alone, with no Debian revision, so that the
# package, `vantrel.1` and `vantrel.conf.5` show one number.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is what dpkg-shlibdeps finds the binary linked against, nothing
# more.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
