# Unity builds: most of a translation unit's cost is the headers it parses and the inline
# and template code it emits again, so a target's sources are compiled as few units as
# memory allows: as many units as batches of NORVS_UNITY_BATCH sources (about 40 MB of compiler
# memory per source in the ci build), cut so that they hold about equal bytes of source. File-local names therefore live under names of their
# own (see CONTRIBUTING.md). A smaller batch rebuilds faster after an edit.
#
# The units are written here rather than by CMake's UNITY_BUILD, whose units include the
# sources by absolute path: ours name them relative to the source folder (found through its
# include path), so that the units of two clones are the same text and share a compiler cache.
option(NORVS_UNITY_BUILD "Compile sources in batches" ON)
set(NORVS_UNITY_BATCH 100 CACHE STRING "Most sources per unity batch (0: no limit)")
# Test sources are heavy to compile (every case expands GoogleTest's macros), so a unit of a
# hundred of them became the build's long pole on a 2-core machine: 130-160 s for one object
# while the other core idled. Twenty halves the longest one and, side by side on one commit
# under the same load, costs a quarter less compile time in all (1726 against 2305 CPU-s):
# the big units outgrow the caches. What remains above 45 s are single heavy test sources.
set(NORVS_TEST_UNITY_BATCH 20 CACHE STRING "Most test sources per unity batch (0: no limit)")
# Extra compile options for the test executables' own sources (the ci preset sets them). The
# tests drive the libraries, which keep every check; in the test bodies the sanitizer's null,
# alignment and dynamic-type checks on each pointer use doubled the object code of a test unit
# and cost 7 % of a cold build's compile time (measured side by side on one commit), for
# faults that AddressSanitizer reports there as well or that test code does not have.
set(NORVS_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of test executables")
# norvs_unity(<target> [<batch>]): the batch defaults to NORVS_UNITY_BATCH.
function(norvs_unity target)
  set(batch ${NORVS_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  norvs_unity_units(${target} MATCH "\\.cpp$" BASE ${PROJECT_SOURCE_DIR} BATCH ${batch}
    TITLE "sources of ${target}")
endfunction()

# norvs_unity_units(<target> MATCH <regex> BASE <dir> BATCH <n> TITLE <text>
#                   [PROLOGUE <line>...] [RENAME <name>...] [EXCLUDE <source>...])
# Replaces the target's sources that match, but those in EXCLUDE, by as many units as it takes
# batches of BATCH of them (0: one unit), cut by size (or evenly by count where a source is
# made by the build), which include them by their path below BASE. PROLOGUE lines open every
# unit; each name in RENAME is defined to a name of its own around each included source.
function(norvs_unity_units target)
  cmake_parse_arguments(ARG "" "MATCH;BASE;BATCH;TITLE" "PROLOGUE;RENAME;EXCLUDE" ${ARGN})
  if(NOT NORVS_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "${ARG_MATCH}")
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set(batch ${ARG_BATCH})
  if(batch LESS_EQUAL 0 OR batch GREATER count)
    set(batch ${count})
  endif()
  math(EXPR units "(${count} + ${batch} - 1) / ${batch}")
  math(EXPR batch "(${count} + ${units} - 1) / ${units}")
  set(header "// Generated: ${ARG_TITLE} compiled as one unit.\n")
  foreach(line IN LISTS ARG_PROLOGUE)
    string(APPEND header "${line}\n")
  endforeach()

  # Where the sources exist when CMake runs (not protoc's output), the units are cut by size
  # rather than by count, keeping name order: a test source's cost follows its length (each
  # case expands GoogleTest's macros), and a count split put the three longest event-log test
  # sources, which sort together, into one unit of 45 s while the target's others took 20-30.
  # A unit takes at most twice the sources the even split gives it, so that
  # many short sources do not add up to more compiler memory than a batch.
  set(sizes)
  set(total 0)
  foreach(source IN LISTS sources)
    if(NOT EXISTS ${source})
      set(sizes)
      break()
    endif()
    file(SIZE ${source} size)
    list(APPEND sizes ${size})
    math(EXPR total "${total} + ${size}")
  endforeach()
  math(EXPR most "2 * ${batch}")

  set(units_made)
  set(unit 0)
  set(index 0)
  set(in_unit 0)
  set(done 0)
  set(content "")
  foreach(source IN LISTS sources)
    set(cut FALSE)
    if(in_unit GREATER 0)
      if(sizes)
        list(GET sizes ${index} size)
        math(EXPR last "${units} - 1")
        # Cut before this source when its middle lies past the unit's share of the bytes.
        math(EXPR reach "${units} * (2 * ${done} + ${size})")
        math(EXPR share "2 * (${unit} + 1) * ${total}")
        if((unit LESS last AND reach GREATER share) OR in_unit EQUAL most)
          set(cut TRUE)
        endif()
      elseif(in_unit EQUAL batch)
        set(cut TRUE)
      endif()
    endif()
    if(cut)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${unit}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${header}${content}")
      list(APPEND units_made ${file})
      math(EXPR unit "${unit} + 1")
      set(in_unit 0)
      set(content "")
    endif()
    file(RELATIVE_PATH relative ${ARG_BASE} ${source})
    foreach(name IN LISTS ARG_RENAME)
      string(APPEND content "#define ${name} ${name}_${index}\n")
    endforeach()
    string(APPEND content "#include \"${relative}\"\n")
    foreach(name IN LISTS ARG_RENAME)
      string(APPEND content "#undef ${name}\n")
    endforeach()
    if(sizes)
      list(GET sizes ${index} size)
      math(EXPR done "${done} + ${size}")
    endif()
    math(EXPR index "${index} + 1")
    math(EXPR in_unit "${in_unit} + 1")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${unit}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${header}${content}")
  list(APPEND units_made ${file})
  # The sources stay in the target for tools and dependency scanning, but compile only
  # through their unit.
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${units_made})
endfunction()

# Precompiled headers: the headers that a group of targets compiled with the same options all
# parse (the standard library, GoogleTest and GoogleMock, fmt, boost) are compiled once for
# the group, by a target of its own, and every target of the group reads them from there
# (REUSE_FROM), one set for the test executables and one for the heaviest libraries. With
# them a unit no longer reads cmake/FmtExternTemplates.h through -include, which would come
# before the precompiled set: the set starts with it. Off, every unit parses its headers again,
# which also shows a missing include that the set hides.
option(NORVS_PRECOMPILE_HEADERS "Precompile the headers shared by the tests and by the heaviest libraries" ON)

# norvs_header_group(<name> HEADERS <header>... [OPTIONS <option>...] [LIBS <lib>...] [NO_PIC])
# The target that makes a group's precompiled headers. OPTIONS, LIBS (for their usage
# requirements: the macros their headers test must be the same for every user) and NO_PIC
# must be those of the group's targets.
function(norvs_header_group name)
  cmake_parse_arguments(ARG "NO_PIC" "" "HEADERS;OPTIONS;LIBS" ${ARGN})
  if(NOT NORVS_PRECOMPILE_HEADERS)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated: the precompiled headers of ${name}.\n")
  add_library(${name} OBJECT ${source})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} norvs_warnings)
  set_target_properties(${name} PROPERTIES NORVS_PRECOMPILED ON)
  if(ARG_NO_PIC)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/FmtExternTemplates.h
                            ${ARG_HEADERS})
endfunction()

# norvs_use_header_group(<target> <group>): the target's units start from the group's headers.
function(norvs_use_header_group target group)
  if(NOT NORVS_PRECOMPILE_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${group})
  set_target_properties(${target} PROPERTIES NORVS_PRECOMPILED ON)
endfunction()

# The few sources whose loops the tests run millions of times (big-number and curve arithmetic,
# hash compression functions) are compiled with optimisation when the build's own flags say
# -O0, in a unit of their own; the sanitizers stay on. At -O0 every limb access and rotation
# is a call with its own sanitizer checks: the ECDSA vector suites, the hash suites over
# megabyte inputs and the chain builds spent most of the test phase's processor time there.
# The build's optimisation is what its configuration's flags give.
set(NORVS_HOT_OPTIMISATION -O2 CACHE STRING
  "Optimisation of the HOT sources of libraries in a -O0 build (empty: none)")

# norvs_hot_sources(<target> <source>...): compiles the sources, already in the target, with
# NORVS_HOT_OPTIMISATION in one unit of their own if the build compiles at -O0; sets
# <target>_HOT_EXCLUDE in the caller to what the target's other units must leave out.
function(norvs_hot_sources target)
  set(${target}_HOT_EXCLUDE "" PARENT_SCOPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  if(NOT NORVS_HOT_OPTIMISATION OR NOT ARGN
     OR NOT " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} " MATCHES " -O0 ")
    return()
  endif()
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(NORVS_UNITY_BUILD AND count GREATER 1)
    set(content "// Generated: the hot sources of ${target} compiled as one unit.\n")
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_hot.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
    set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${unit})
    set(compiled ${unit})
  else()
    set(compiled ${sources})
  endif()
  separate_arguments(options UNIX_COMMAND "${NORVS_HOT_OPTIMISATION}")
  # Compiled with other options than the target's precompiled headers were: without them, and
  # so with the fmt declarations that the headers would have brought.
  list(APPEND options -include cmake/FmtExternTemplates.h)
  set_source_files_properties(${compiled} PROPERTIES COMPILE_OPTIONS "${options}"
                              SKIP_PRECOMPILE_HEADERS ON)
  set(${target}_HOT_EXCLUDE ${sources} ${compiled} PARENT_SCOPE)
endfunction()

# norvs_add_library(<name> DIRS <dir>... [LIBS <lib>...] [BATCH <n>] [EXCLUDE <file>...]
#                   [HOT <file>...])
# One static library from every .cpp in the given folders. Sources are globbed so that
# adding a class is adding its two files; CONFIGURE_DEPENDS re-runs the glob at build time.
# HOT files (below the current folder) are the ones norvs_hot_sources optimises.
function(norvs_add_library name)
  cmake_parse_arguments(ARG "" "BATCH" "DIRS;LIBS;EXCLUDE;HOT" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${sources})
  # A target's own batch only ever lowers the configured one.
  if(NOT ARG_BATCH OR (NORVS_UNITY_BATCH GREATER 0 AND NORVS_UNITY_BATCH LESS ARG_BATCH))
    set(ARG_BATCH ${NORVS_UNITY_BATCH})
  endif()
  list(TRANSFORM ARG_HOT PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  norvs_hot_sources(${name} ${ARG_HOT})
  norvs_unity_units(${name} MATCH "\\.cpp$" BASE ${PROJECT_SOURCE_DIR} BATCH ${ARG_BATCH}
    TITLE "sources of ${name}" EXCLUDE ${${name}_HOT_EXCLUDE})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE norvs_warnings)
endfunction()

# Consecutive test suites of an executable share a CTest process while together they hold at
# most this many cases (see GTestSuites.cmake); 1 runs every suite alone.
set(NORVS_TEST_GROUP_CASES 16 CACHE STRING "Most test cases of the suites that share a CTest process")

# norvs_add_test(<name> DIRS <dir>... LIBS <lib>... [BATCH <n>] [STATEMENT_LOG])
# One GoogleTest executable per top-level folder. CTest runs one process per few test suites
# (named <name>.<suite>+<suite>...), listed from the executable right after it is linked.
# STATEMENT_LOG: the processes log which statements of the statement file they ran on a
# database, and a last test fails for those that none ran (see GTestSuites.cmake).
function(norvs_add_test name)
  cmake_parse_arguments(ARG "STATEMENT_LOG" "BATCH" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_executable(${name} ${sources})
  # A target's own batch only ever lowers the configured one.
  if(NOT ARG_BATCH OR (NORVS_TEST_UNITY_BATCH GREATER 0 AND NORVS_TEST_UNITY_BATCH LESS ARG_BATCH))
    set(ARG_BATCH ${NORVS_TEST_UNITY_BATCH})
  endif()
  norvs_unity(${name} ${ARG_BATCH})
  separate_arguments(test_options UNIX_COMMAND "${NORVS_TEST_COMPILE_OPTIONS}")
  target_compile_options(${name} PRIVATE ${test_options})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # The shared fakes come first: what a fake takes from the libraries resolves in the ones after.
  target_link_libraries(${name} PRIVATE norvs_test_mocks ${ARG_LIBS} norvs_test_support
                        GTest::gmock GTest::gtest_main norvs_warnings)
  # The precompiled headers of the tests, made with the macros of these libraries' headers and
  # of -pthread, which some of the libraries pass on (spdlog's) and others do not.
  if(TARGET norvs_test_headers)
    target_link_libraries(${name} PRIVATE GTest::gtest fmt::fmt Boost::headers Boost::filesystem)
    target_compile_options(${name} PRIVATE -pthread)
    norvs_use_header_group(${name} norvs_test_headers)
  endif()
  # Not position independent: the sanitizers' metadata makes millions of relocations that
  # every start of a PIE executable applies, a third of the start-up time of each process.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${name} PRIVATE -no-pie)

  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(statement_log)
  if(ARG_STATEMENT_LOG)
    set(statement_log -D STATEMENT_LOG_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}_statements
        -D SOURCE_DIR=${PROJECT_SOURCE_DIR})
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D TEST_NAME=${name}
            -D CTEST_FILE=${suites_file} -D TIMEOUT=300 -D GROUP_CASES=${NORVS_TEST_GROUP_CASES}
            ${statement_log} -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${suites_file}\")\n"
    "  include(\"${suites_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Generated code compiles in batches as well: each .pb.cc unit spent most of its 2-4 CPU-s on
# the protobuf headers that every one of them parsed again. The generated files repeat two
# file-local names (the migration schemas and default instances tables), which each file of a
# batch gets under a name of its own; everything else they define is named after its file or
# its messages. The protobuf headers come first, so that none of their declarations is renamed.
set(NORVS_PROTO_UNITY_BATCH 14 CACHE STRING "Most generated .pb.cc files per unity batch (0: no limit)")

# norvs_add_proto_library(<name> PROTOS <file>... [ROOT <dir>] [IMPORT_DIRS <dir>...]
#                         [CODE_SIZE <file>...] [LIBS <lib>...])
# One static library from .proto files, compiled by protoc at build time. ROOT is the import
# root that descriptor names start from (default the repository root): with the default,
# "pbEvents/pbEvents.proto" generates "pbEvents/pbEvents.pb.h" under ${PROJECT_BINARY_DIR}/gen;
# with ROOT ipc, "ipc/Halvik.proto" is the descriptor "Halvik.proto" and generates
# gen/ipc/Halvik.pb.h, so our code still includes "ipc/Halvik.pb.h" while the generated files
# include each other by bare name. IMPORT_DIRS are further import roots (other schemas' ROOTs).
# Files in CODE_SIZE are generated in protoc's code-size form: the same wire bytes, descriptors
# and reflection at about half the compile time, for schemas the agent only carries.
# Generated code is never committed and is built without our warning flags; its include
# folders are system ones so that our -Werror code may include the headers. The .pb.cc files
# compile in batches of NORVS_PROTO_UNITY_BATCH (see above).
function(norvs_add_proto_library name)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS;LIBS;IMPORT_DIRS;CODE_SIZE" ${ARGN})
  set(gen_root ${PROJECT_BINARY_DIR}/gen)
  if(ARG_ROOT)
    get_filename_component(root ${ARG_ROOT} ABSOLUTE)
  else()
    set(root ${PROJECT_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH root_rel ${PROJECT_SOURCE_DIR} ${root})
  if(root_rel)
    set(out_dir ${gen_root}/${root_rel})
  else()
    set(out_dir ${gen_root})
  endif()
  set(import_args -I ${root})
  foreach(dir IN LISTS ARG_IMPORT_DIRS)
    get_filename_component(abs_dir ${dir} ABSOLUTE)
    list(APPEND import_args -I ${abs_dir})
  endforeach()
  list(APPEND import_args -I ${Protobuf_INCLUDE_DIRS})
  set(code_size)
  foreach(proto IN LISTS ARG_CODE_SIZE)
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND code_size ${abs})
  endforeach()
  set(sources)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${root} ${abs})
    file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${out_dir}/${stem}.pb.h ${out_dir}/${stem}.pb.cc)
    if(abs IN_LIST code_size)
      set(cpp_out code_size:${out_dir})
    else()
      set(cpp_out ${out_dir})
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc --cpp_out=${cpp_out} ${import_args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "Compiling ${shown}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()
  add_library(${name} STATIC ${sources})
  norvs_unity_units(${name} MATCH "\\.pb\\.cc$" BASE ${gen_root} BATCH ${NORVS_PROTO_UNITY_BATCH}
    TITLE "protoc's sources of ${name}"
    PROLOGUE "#include <google/protobuf/descriptor.h>" "#include <google/protobuf/extension_set.h>"
      "#include <google/protobuf/generated_message_reflection.h>"
      "#include <google/protobuf/io/coded_stream.h>" "#include <google/protobuf/reflection_ops.h>"
      "#include <google/protobuf/wire_format.h>" "#include <google/protobuf/wire_format_lite.h>"
    RENAME schemas file_default_instances)
  # Generated code is not ours to check: no sanitizers, and no debug information in the
  # ci build, which together cost most of its compile time.
  target_compile_options(${name} PRIVATE -fno-sanitize=all $<$<CONFIG:Debug>:-g0>)
  target_include_directories(${name} SYSTEM PUBLIC ${gen_root} ${out_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_LIBS})
endfunction()
