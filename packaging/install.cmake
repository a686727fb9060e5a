# Installation and the Debian package, included by the top-level CMakeLists.
#
# Everything belongs to the component "service":
#   ${prefix}/sbin/vantrel
#   ${prefix}/share/man/man8/vantrel.8.gz
#   ${prefix}/lib/systemd/system/vantrel.service
#   ${prefix}/lib/sysusers.d/vantrel.conf
#   <confdir>/vantrel.yaml and vantrel.env, never overwriting existing ones
# where <confdir> is /etc/vantrel for the prefixes /usr and /usr/local (and
# ${prefix}/etc/vantrel for any other). The paths inside the unit are worked out
# when installing, so `cmake --install --prefix` and DESTDIR give a unit that
# names the files where they really went.

include(GNUInstallDirs)

set(VANTREL_INSTALL_COMPONENT service)

install(TARGETS vantrel
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
  COMPONENT ${VANTREL_INSTALL_COMPONENT})

# Manual pages are installed compressed, as Debian wants them.
set(VANTREL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${VANTREL_MAN_DIR}/vantrel.8.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTREL_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/vantrel.8 ${VANTREL_MAN_DIR}/vantrel.8
  COMMAND gzip -9 -n -f ${VANTREL_MAN_DIR}/vantrel.8
  DEPENDS ${CMAKE_SOURCE_DIR}/man/vantrel.8
  COMMENT "Compressing vantrel.8"
  VERBATIM)
add_custom_target(vantrel_man ALL DEPENDS ${VANTREL_MAN_DIR}/vantrel.8.gz)
install(FILES ${VANTREL_MAN_DIR}/vantrel.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT ${VANTREL_INSTALL_COMPONENT})

install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantrel.sysusers
  DESTINATION lib/sysusers.d
  RENAME vantrel.conf
  COMPONENT ${VANTREL_INSTALL_COMPONENT})

# The unit and the configuration, at install time.
install(CODE "
  set(VANTREL_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")
  set(VANTREL_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")
  set(VANTREL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
" COMPONENT ${VANTREL_INSTALL_COMPONENT})
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install_files.cmake
  COMPONENT ${VANTREL_INSTALL_COMPONENT})

# `make deb`: a Debian package of the same files, built by CPack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
if(VANTREL_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION ${VANTREL_VERSION})
else()
  set(CPACK_PACKAGE_VERSION "0~dev")
endif()
set(CPACK_PACKAGE_CONTACT "vantrel maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "syslog-to-chat alerting service")
set(CPACK_PACKAGE_DESCRIPTION
  "vantrel receives syslog messages over TCP and UDP, matches them against operator\n"
  "rules and interface link-state reports, and posts alerts to Rocket.Chat, with\n"
  "storm folding, a disk buffer for chat outages and Prometheus metrics.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The configuration lives in /etc, outside the prefix: the package is staged
# with DESTDIR, and the prefix is then CPACK_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the maintainer scripts; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENTS_ALL ${VANTREL_INSTALL_COMPONENT})
include(CPack)
