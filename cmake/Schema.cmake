# qv_schema_library(NAME PACKAGE <package> [IMPORTS <schema targets>] [MESSAGES_ONLY <files>]
#                   [SOURCES <files>])
# The generated code of the wire schema files <this folder>/<package>/*.proto,
# offered as NAME: an interface that consumers link, which puts the archive
# NAME_impl in whole, so that no generated file is dropped and every file is
# registered in protobuf's generated pool at start. Each schema library
# registers the names of its files (see srvc/pb/registry.h), so a program can
# check at start that they are all there.
#
# IMPORTS names the schema libraries whose files these import; their folders
# are found through the targets when the build is generated, so the order in
# which packages are configured does not matter. MESSAGES_ONLY lists files
# (by name, such as "admin.proto") for which no gRPC code is generated.
# SOURCES are compiled into the same archive (hand-written code that must go
# in whole with the generated code).
function(qv_schema_library name)
  cmake_parse_arguments(S "" "PACKAGE" "IMPORTS;MESSAGES_ONLY;SOURCES" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen}/${S_PACKAGE})
  file(GLOB protos CONFIGURE_DEPENDS ${root}/${S_PACKAGE}/*.proto)
  list(SORT protos)

  set(import_args)
  set(import_files)
  foreach(dep IN LISTS S_IMPORTS)
    list(APPEND import_args "-I$<TARGET_PROPERTY:${dep},QV_PROTO_ROOT>")
    list(APPEND import_files "$<TARGET_PROPERTY:${dep},QV_PROTO_FILES>")
  endforeach()

  set(srcs)
  set(names)
  foreach(proto IN LISTS protos)
    get_filename_component(file ${proto} NAME)
    get_filename_component(base ${proto} NAME_WE)
    set(rel ${S_PACKAGE}/${base})
    list(APPEND names "${rel}.proto")
    set(outs ${gen}/${rel}.pb.cc ${gen}/${rel}.pb.h)
    set(grpc_args)
    if(NOT file IN_LIST S_MESSAGES_ONLY)
      list(APPEND outs ${gen}/${rel}.grpc.pb.cc ${gen}/${rel}.grpc.pb.h)
      set(grpc_args --grpc_out=${gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc -I${root} ${import_args} -I${Protobuf_INCLUDE_DIRS}
              --cpp_out=${gen} ${grpc_args} ${proto}
      DEPENDS ${proto} ${import_files} protobuf::protoc
      COMMENT "Generating code for ${rel}.proto"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()

  # The names of the files, registered when the program starts.
  list(JOIN names "\",\n    \"" name_list)
  file(CONFIGURE OUTPUT ${gen}/${name}_files.cc CONTENT
"// Generated when the build is configured: the schema files of ${name}.
#include \"srvc/pb/registry.h\"

namespace {

const srvc::pb::SchemaFiles kFiles({
    \"${name_list}\",
});

}  // namespace
")

  add_library(${name}_impl ${srcs} ${gen}/${name}_files.cc ${S_SOURCES})
  # The generated code is protoc's, not ours: compiled without warnings, and
  # its headers included as system headers. Hand-written SOURCES keep them.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS -w)
  target_include_directories(${name}_impl SYSTEM PUBLIC ${gen})
  target_link_libraries(${name}_impl PUBLIC protobuf::libprotobuf gRPC::grpc++ ${S_IMPORTS})
  if(QV_SANITIZE)
    # Generated code is left uninstrumented in the sanitizer folder: it is
    # the bulk of that build, and none of it is written by hand.
    target_compile_options(${name}_impl PRIVATE -fno-sanitize=all)
  endif()

  # Consumers link this: a static archive goes in whole (a shared library,
  # in the folders that build them, is loaded whole anyway).
  add_library(${name} INTERFACE)
  if(BUILD_SHARED_LIBS)
    target_link_libraries(${name} INTERFACE ${name}_impl)
  else()
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_impl>")
  endif()
  target_include_directories(${name} SYSTEM INTERFACE ${gen})
  target_link_libraries(${name} INTERFACE protobuf::libprotobuf gRPC::grpc++ ${S_IMPORTS})
  # For the schema libraries that import these files.
  set_target_properties(${name} PROPERTIES QV_PROTO_ROOT ${root} QV_PROTO_FILES "${protos}")
endfunction()
