# Install-time part of the installation (see install.cmake): writes the systemd
# unit with the paths of this installation and copies the configuration files
# unless they exist. Runs inside `cmake --install`, which sets
# CMAKE_INSTALL_PREFIX (the --prefix given, or the configured one); DESTDIR,
# when set, is put in front of every path written, never into the unit.
#
# Expects VANTREL_PACKAGING_DIR, VANTREL_STAGING_DIR and VANTREL_SBINDIR.

string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "" OR prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(confdir "/etc/vantrel")
else()
  set(confdir "${prefix}/etc/vantrel")
endif()
if(IS_ABSOLUTE "${VANTREL_SBINDIR}")
  set(binary "${VANTREL_SBINDIR}/vantrel")
else()
  set(binary "${prefix}/${VANTREL_SBINDIR}/vantrel")
endif()

# The unit: the binary and the configuration where this installation puts them.
set(VANTREL_BINARY "${binary}")
set(VANTREL_CONF_DIR "${confdir}")
# A directory of its own: installations from one build tree may run at once.
string(RANDOM LENGTH 12 stamp)
set(staged "${VANTREL_STAGING_DIR}/unit-${stamp}")
configure_file("${VANTREL_PACKAGING_DIR}/vantrel.service.in" "${staged}/vantrel.service" @ONLY)
file(INSTALL "${staged}/vantrel.service" DESTINATION "${prefix}/lib/systemd/system"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${staged}")

# The configuration is the operator's once installed: an existing file stays as
# it is, whatever it holds. The environment file carries secrets: 0640.
foreach(entry "vantrel.yaml:644" "vantrel.env:640")
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 mode)
  set(target "$ENV{DESTDIR}${confdir}/${name}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Keeping existing: ${target}")
    continue()
  endif()
  if(mode STREQUAL "640")
    set(permissions OWNER_READ OWNER_WRITE GROUP_READ)
  else()
    set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(INSTALL "${VANTREL_PACKAGING_DIR}/${name}" DESTINATION "${confdir}" FILE_PERMISSIONS ${permissions})
endforeach()
