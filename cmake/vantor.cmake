# Helpers shared by every folder's CMakeLists.txt.

# vantor_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest binary and registers its tests with CTest.
function(vantor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}")
endfunction()

# vantor_library(<name> <sources...>): a static library whose headers are
# included as "library/log/log.h" and the like, relative to src/.
function(vantor_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# vantor_proto_library(<name> <file.proto> [LITE] [SOURCES <files...>])
# Generates the C++ for one .proto of the calling folder and builds it, with
# any hand-written SOURCES beside it, into a static library. protoc runs with
# src/ as its import root, so the generated files land under gen/ at the
# .proto's path and are included as "app/server/pb/record/record.pb.h".
# LITE links the lite runtime, for files with `optimize_for = LITE_RUNTIME`;
# the full runtime (text form, reflection) otherwise.
function(vantor_proto_library name proto)
  cmake_parse_arguments(P "LITE" "" "SOURCES" ${ARGN})
  set(_gen ${CMAKE_BINARY_DIR}/gen)
  set(_proto ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/src ${_proto})
  string(REGEX REPLACE "\\.proto$" "" _out ${_gen}/${_rel})
  add_custom_command(
    OUTPUT ${_out}.pb.cc ${_out}.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
    COMMAND protobuf::protoc --cpp_out=${_gen} -I ${CMAKE_SOURCE_DIR}/src ${_proto}
    DEPENDS ${_proto} protobuf::protoc
    COMMENT "protoc ${_rel}"
    VERBATIM)
  vantor_library(${name} ${_out}.pb.cc ${_out}.pb.h ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${_gen})
  if(P_LITE)
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf-lite)
  else()
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
  endif()
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${_out}.pb.cc PROPERTIES COMPILE_OPTIONS -w)
endfunction()
