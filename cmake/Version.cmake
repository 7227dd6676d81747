# The version of Tallowick, held here alone. TALLOWICK_RELEASE_VERSION is
# the release this code leads to; a build of anything but the commit tagged
# with it is a snapshot that names the commit it was built from, so that the
# version rises with every commit, apt offers every rebuilt fix, and a
# machine can say which build it runs:
#
#   0.1.5                                  the commit tagged v0.1.5, unchanged
#   0.1.5~git20261216.101530.84dc5e2       any other commit: its time (UTC)
#                                          and its abbreviated hash
#   0.1.5~git20261216.101530.84dc5e2.dirty that commit with changes not yet
#                                          committed, or files git neither
#                                          tracks nor ignores
#
# Each snapshot sorts below the release it leads to (dpkg's "~"), so the
# release replaces every one of them. A package build of changes not yet
# committed takes the time of the build instead of the commit's
# (TALLOWICK_VERSION_STAMP=now), so that every such build is newer than the
# one before; any other build keeps the commit's, so that configuring again,
# or building the package again, changes nothing. Outside a git checkout (a
# source package) the version is the one given, else the release.
#
# Included by the top CMakeLists.txt, which sets TALLOWICK_VERSION_FULL; run
# as a script it prints the version:
#   cmake [-DTALLOWICK_VERSION_STAMP=now] -P cmake/Version.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(TALLOWICK_RELEASE_VERSION 0.1.5)

# tallowick_version(<out> <source dir> <stamp: commit|now>)
function(tallowick_version out source stamp)
  set(version "${TALLOWICK_RELEASE_VERSION}")
  find_program(TALLOWICK_GIT git)
  if(NOT TALLOWICK_GIT OR NOT EXISTS "${source}/.git")
    set(${out} "${version}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${TALLOWICK_GIT}" -C "${source}" rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(${out} "${version}" PARENT_SCOPE)
    return()
  endif()
  # Files git does not ignore go into a package's source: untracked ones
  # are changes too.
  execute_process(COMMAND "${TALLOWICK_GIT}" -C "${source}" status --porcelain --untracked-files=normal
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${TALLOWICK_GIT}" -C "${source}" tag --points-at HEAD
                  OUTPUT_VARIABLE tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" tags "${tags}")
  if(NOT changes AND "v${version}" IN_LIST tags)
    set(${out} "${version}" PARENT_SCOPE)
    return()
  endif()
  if(changes AND stamp STREQUAL "now")
    string(TIMESTAMP time "%Y%m%d.%H%M%S" UTC)
  else()
    execute_process(COMMAND "${TALLOWICK_GIT}" -C "${source}" show -s --format=%ct HEAD
                    OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH alone.
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} "${seconds}")
    string(TIMESTAMP time "%Y%m%d.%H%M%S" UTC)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  endif()
  set(version "${version}~git${time}.${hash}")
  if(changes)
    string(APPEND version ".dirty")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
  if(NOT TALLOWICK_VERSION_STAMP)
    set(TALLOWICK_VERSION_STAMP commit)
  endif()
  tallowick_version(version "${source}" "${TALLOWICK_VERSION_STAMP}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
endif()
