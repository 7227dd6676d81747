# Run by `cmake --install` after every other file is in place: creates the
# system user the daemon's HTTPS helper runs as, from the installed
# tallowick-https.conf, as a Debian package's maintainer script does after
# unpacking. An ordinary boot does not do it: Debian's
# systemd-sysusers.service runs only when /usr is newer than the last update
# of /etc (ConditionNeedsUpdate=|/etc).
#
# Only an installation into the running system does this: as root, without
# DESTDIR, and under /usr/local or /usr, the prefixes whose lib/sysusers.d
# systemd-sysusers reads (and whose units systemd finds). Any other
# installation is staged (DESTDIR for a package, another prefix for a tree
# that is copied elsewhere) and leaves this machine's user database alone.
# TALLOWICK_SYSTEM_USER in the environment decides instead: "create" creates
# the user on this machine whatever the prefix, "skip" never does.
#
# A failure is reported and the installation still ends as it should: the
# files are all in place by now, the daemon runs the helper as nobody until
# the user exists, and `tallowick doctor` says whether it does.
set(user tallowick-https)
set(conf "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/${user}.conf")
set(installed_conf "$ENV{DESTDIR}${conf}")
set(by_hand "run systemd-sysusers ${conf} as root on the system that runs the daemon")
set(choice "$ENV{TALLOWICK_SYSTEM_USER}")

if(choice STREQUAL "skip")
  message(STATUS "TALLOWICK_SYSTEM_USER=skip: the user ${user} is not created; ${by_hand}")
  return()
elseif(NOT choice STREQUAL "create")
  if(NOT choice STREQUAL "")
    message(WARNING "TALLOWICK_SYSTEM_USER is \"${choice}\", neither create nor skip: "
                    "the user ${user} is not created; ${by_hand}")
    return()
  endif()
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Staged installation (DESTDIR): the user ${user} is not created here; ${by_hand}")
    return()
  endif()
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  cmake_path(NORMAL_PATH prefix)
  string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
  if(NOT prefix STREQUAL "/usr/local" AND NOT prefix STREQUAL "/usr")
    message(STATUS "Staged installation (prefix ${prefix}, not /usr/local or /usr): the user ${user} is not "
                   "created here; ${by_hand}, or install with TALLOWICK_SYSTEM_USER=create")
    return()
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT uid STREQUAL "0")
    message(STATUS "Not installing as root: the user ${user} is not created; ${by_hand}")
    return()
  endif()
endif()

find_program(sysusers systemd-sysusers PATHS /usr/bin /bin NO_CACHE)
if(NOT sysusers)
  message(WARNING "systemd-sysusers not found: the user ${user} is not created. Create the system user "
                  "as ${conf} declares it; until then the HTTPS helper runs as nobody.")
  return()
endif()

message(STATUS "Creating the system user ${user}: ${sysusers} ${installed_conf}")
execute_process(COMMAND "${sysusers}" "${installed_conf}" RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  string(STRIP "${output}" output)
  message(WARNING "systemd-sysusers ${installed_conf} failed (${status}): ${output}\n"
                  "The user ${user} was not created, and the HTTPS helper runs as nobody until it is: "
                  "${by_hand}. `tallowick doctor` shows whether it exists.")
endif()
