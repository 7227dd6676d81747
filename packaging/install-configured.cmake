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
#   tallowick_scratch      a folder of the build for the written copy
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
# A folder of its own for each installation, so that two running at once
# (the tests do) never copy each other's half-written file.
string(RANDOM LENGTH 12 scratch_name)
set(scratch "${tallowick_scratch}/${scratch_name}")
get_filename_component(name "${tallowick_template}" NAME)
file(WRITE "${scratch}/${name}" "${text}")
# file(INSTALL) puts DESTDIR in front and records the file in the manifest.
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${scratch}/${name}")
file(REMOVE_RECURSE "${scratch}")
