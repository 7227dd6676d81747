# Installs one unit or desktop file from packaging/, run by `cmake --install`
# (install(CODE) sets the variables below). The file names its program at
# /usr/local; the installed copy names it under the prefix of this
# installation, which `cmake --install --prefix` may have changed since the
# build was configured.
#   tallowick_template     the file in packaging/
#   tallowick_destination  its folder, below the prefix; "AUTOSTART" is
#                          the folder of autostart entries (see below)
#
# Sessions read autostart entries only from $XDG_CONFIG_DIRS, /etc/xdg by
# default (gnome-session, systemd's autostart generator, the lighter
# desktops' session managers), never from /usr/local/etc/xdg. A system
# installation (the prefix /usr, as a package builds it, or /usr/local)
# therefore puts its entry in /etc/xdg/autostart, below DESTDIR when there
# is one. An installation under another prefix is one of its own (a staging
# folder, /opt/...): its entry goes below the prefix, and the installation
# says how to have sessions start the agent.
set(prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH prefix)
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
set(autostart_note "")
if(tallowick_destination STREQUAL "AUTOSTART")
  if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
    set(destination "/etc/xdg/autostart")
  else()
    set(destination "${prefix}/etc/xdg/autostart")
    set(autostart_note "Sessions read autostart entries from /etc/xdg/autostart, not ${destination}: for every session to start the agent, as root: ln -s ${destination}/NAME /etc/xdg/autostart/")
  endif()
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
if(autostart_note)
  string(REPLACE "NAME" "${name}" autostart_note "${autostart_note}")
  message(NOTICE "${autostart_note}")
endif()
