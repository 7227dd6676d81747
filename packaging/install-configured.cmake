# Installs one unit or desktop file from packaging/, run by `cmake --install`
# (install(CODE) sets the variables below). The file names its program at
# /usr/local; the installed copy names it under the prefix of this
# installation, which `cmake --install --prefix` may have changed since the
# build was configured.
#   tallowick_template     the file in packaging/
#   tallowick_destination  its folder, below the prefix; "SYSCONF/..." is
#                          below /etc for the prefix /usr, else below the
#                          prefix's own etc, so nothing lands outside the
#                          prefix (or DESTDIR) but a system installation's
#                          configuration
set(prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH prefix)
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${prefix}/etc")
endif()
if(tallowick_destination MATCHES "^SYSCONF/(.*)$")
  set(destination "${sysconf}/${CMAKE_MATCH_1}")
else()
  set(destination "${prefix}/${tallowick_destination}")
endif()

file(READ "${tallowick_template}" text)
string(REPLACE "/usr/local/" "${prefix}/" text "${text}")
# Written in place, as file(INSTALL) would copy it: DESTDIR in front, the
# usual message, and an entry in the manifest. Nothing is written into the
# build tree, which an installation as root would leave root-owned files in.
get_filename_component(name "${tallowick_template}" NAME)
set(target "$ENV{DESTDIR}${destination}/${name}")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${text}")
file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
