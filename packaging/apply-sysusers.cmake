# Run by `cmake --install` once tallowick-https.conf is in place: creates the
# system user the daemon's HTTPS helper runs as, at once, as a Debian
# package's maintainer script does after unpacking. An ordinary boot does not
# do it: Debian's systemd-sysusers.service runs only when /usr is newer than
# the last update of /etc (ConditionNeedsUpdate=|/etc).
#
# Only an installation into the running system does this: as root and without
# DESTDIR. A staged installation (DESTDIR, as for a package) leaves this
# machine's user database alone; the system it lands on creates the user.
set(conf "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/tallowick-https.conf")
set(by_hand "run systemd-sysusers ${conf} as root on the system that runs the daemon")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged installation (DESTDIR): the user tallowick-https is not created here; ${by_hand}")
  return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT uid STREQUAL "0")
  message(STATUS "Not installing as root: the user tallowick-https is not created; ${by_hand}")
  return()
endif()
find_program(sysusers systemd-sysusers PATHS /usr/bin /bin NO_CACHE)
if(NOT sysusers)
  message(STATUS "systemd-sysusers not found: create the system user tallowick-https as ${conf} declares it")
  return()
endif()

message(STATUS "Creating the system user tallowick-https: ${sysusers} ${conf}")
execute_process(COMMAND "${sysusers}" "${conf}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "systemd-sysusers ${conf} failed (${status}): the HTTPS helper would run as nobody")
endif()
