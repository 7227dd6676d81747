# Shared build settings and helpers. Every folder globs its own sources, so
# adding a file never means editing a list that others edit too.

add_compile_options(-Wall -Wextra)
# GCC 12 reports a memcpy overlap inside libstdc++'s own string
# concatenation ("." + std::to_string(n)) at -O2; a known false alarm of that
# release, fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
add_link_options(-Wl,--as-needed)
# Builds that ship (not the sanitized or fuzzing ones, nor Debug) leave out
# the functions and data nothing reaches: the daemon's code at rest is a
# tenth smaller, most of what it keeps resident once idle. Every build
# compiles them into sections of their own, since the command-line tool's
# link leaves them out in every build: it links no ICU
# (tallowick_cli/CMakeLists.txt), so the Kit's code that it never runs
# must not stay behind with its references to ICU's classes.
add_compile_options(-ffunction-sections -fdata-sections)
if(NOT TALLOWICK_SANITIZE AND NOT TALLOWICK_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--gc-sections)
endif()

# UndefinedBehaviorSanitizer without the checks that instrument every
# access to memory, which AddressSanitizer or the processor already stands
# for, and which cost more to compile than all the others together (the
# daemon's largest batch: 43 s of processor time with them, 25 s without,
# as with AddressSanitizer alone), and as much again to run; on two cores
# the test command has no time to spare:
# - vptr, the dynamic type of every polymorphic object used (each Qt object,
#   each test's fixture): a freed object used is AddressSanitizer's to find;
# - null: a null pointer read or written stops the program with
#   AddressSanitizer's report and its stack;
# - object-size: a read or write past an object is AddressSanitizer's;
# - alignment: x86 reads and writes unaligned data correctly, and the one
#   place that casts bytes read to a structure (inotify's events) reads them
#   from an aligned buffer;
# - pointer-overflow: a pointer moved past the end of the address space,
#   which in practice only a bounds fault makes, and then the access that
#   follows is AddressSanitizer's.
# The checks of integer overflow, shifts, bounds of arrays, booleans,
# enumerations, missing returns and the rest stay.
if(TALLOWICK_SANITIZE)
  set(tallowick_unchecked vptr,null,object-size,alignment,pointer-overflow)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=${tallowick_unchecked}
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=${tallowick_unchecked})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type check for coroutine frames
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

if(TALLOWICK_FUZZ)
  # Coverage feedback for the library code the fuzz targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# tallowick_sources(<var> <folder>...) collects the .cpp files below the folders.
function(tallowick_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tallowick_program(<target> <output name> <folder> <libraries>...) builds one
# program from the sources of a folder, when the folder has any. Everything but
# main.cpp goes into the static library <target>_core, so tests (and helper
# programs) can link the program's logic; the executable is main.cpp alone.
function(tallowick_program target output dir)
  tallowick_sources(srcs ${dir})
  if(NOT srcs)
    return()
  endif()
  set(main_src "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/main.cpp")
  cmake_path(NORMAL_PATH main_src)
  set(core_srcs ${srcs})
  list(FILTER core_srcs EXCLUDE REGEX "/main\\.cpp$")
  if(core_srcs)
    add_library(${target}_core STATIC ${core_srcs})
    target_link_libraries(${target}_core PUBLIC ${ARGN})
    if(TALLOWICK_UNITY_LIBRARIES)
      set_target_properties(${target}_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TALLOWICK_UNITY_BATCH_SIZE})
    endif()
    set(program_libs ${target}_core)
  else()
    set(program_libs ${ARGN})
  endif()
  if(EXISTS "${main_src}")
    add_executable(${target} "${main_src}")
  else()
    message(FATAL_ERROR "${target}: ${dir}/main.cpp is missing")
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  target_link_libraries(${target} PRIVATE ${program_libs})
endfunction()

# tallowick_qml_views(<target> <uri> <folder>...) compiles the QML and
# JavaScript files below the folders ahead of time (qmlcachegen) into the
# static library <target>, as resources under the path of <uri>
# ("tallowick.views" gives qrc:/tallowick/views/<file name>). The engine then
# loads each view's compiled form instead of parsing and compiling its text at
# every start (or keeping a compiled copy in the user's cache folder). Views
# are loaded by URL and import the C++ types registered at run time, so the
# module has no plugin, type registration or qmldir of its own.
function(tallowick_qml_views target uri)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.qml" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.js")
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(names)
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    if(name IN_LIST names)
      message(FATAL_ERROR "${target}: two views named ${name}; every view needs a name of its own")
    endif()
    list(APPEND names ${name})
    set_source_files_properties("${file}" PROPERTIES QT_RESOURCE_ALIAS "${name}")
  endforeach()
  # The compiler reads the module's qmldir; none goes into the resources.
  # Every cached view depends on it, so it is written only when its text
  # changes: a new date at each configure would compile every view again.
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/qmldir" CONTENT "module ${uri}\n")
  qt_add_qml_module(${target}
    URI ${uri}
    VERSION 1.0
    RESOURCE_PREFIX /
    QML_FILES ${files}
    NO_PLUGIN
    NO_GENERATE_QMLTYPES
    NO_GENERATE_QMLDIR
    NO_LINT
    NO_IMPORT_SCAN)
endfunction()

# tallowick_wayland_protocol(<target> <client|server> <xml> [HEADER_ONLY]
#                            SOURCES <file>...)
# generates the protocol's header (<name>-<side>-protocol.h) and its
# interface tables from the XML with wayland-scanner, and builds them into
# <target>. Only the SOURCES that include the header see its folder, so the
# target's other files keep their flags (and the compiler cache's entries).
# HEADER_ONLY leaves the tables to another library the programs link: one
# program holds them once.
function(tallowick_wayland_protocol target side xml)
  cmake_parse_arguments(PARSE_ARGV 3 arg "HEADER_ONLY" "" "SOURCES")
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
  get_filename_component(name "${xml}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/wayland")
  set(header "${dir}/${name}-${side}-protocol.h")
  set(code "${dir}/${name}-protocol.c")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${WAYLAND_SCANNER} ${side}-header "${xml}" "${header}"
    DEPENDS "${xml}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}")
  if(NOT arg_HEADER_ONLY)
    add_custom_command(
      OUTPUT "${code}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
      COMMAND ${WAYLAND_SCANNER} private-code "${xml}" "${code}"
      DEPENDS "${xml}"
      VERBATIM)
    target_sources(${target} PRIVATE "${code}")
  endif()
  set_property(SOURCE ${arg_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES "${dir}")
endfunction()
