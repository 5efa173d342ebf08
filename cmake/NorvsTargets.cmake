# norvs_add_library(<name> DIRS <dir>... [LIBS <lib>...])
# One static library from every .cpp in the given folders. Sources are globbed so that
# adding a class is adding its two files; CONFIGURE_DEPENDS re-runs the glob at build time.
function(norvs_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE norvs_warnings)
endfunction()

# norvs_add_test(<name> DIRS <dir>... LIBS <lib>...)
# One GoogleTest executable per top-level folder; every case is registered with CTest.
function(norvs_add_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main norvs_warnings)
  target_compile_definitions(${name} PRIVATE NORVS_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# norvs_add_proto_library(<name> PROTOS <file>... [LIBS <lib>...])
# One static library from .proto files, compiled by protoc at build time. Import paths are from
# the repository root, so "pbEvents/pbEvents.proto" generates "pbEvents/pbEvents.pb.h" under
# ${PROJECT_BINARY_DIR}/gen. Generated code is never committed and is built without our warning
# flags; its include folder is a system one so that our -Werror code may include the headers.
function(norvs_add_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;LIBS" ${ARGN})
  set(gen_dir ${PROJECT_BINARY_DIR}/gen)
  set(sources)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${gen_dir}/${stem}.pb.h ${gen_dir}/${stem}.pb.cc)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${PROJECT_SOURCE_DIR}
              -I ${Protobuf_INCLUDE_DIRS} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "Compiling ${rel}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${gen_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_LIBS})
endfunction()
