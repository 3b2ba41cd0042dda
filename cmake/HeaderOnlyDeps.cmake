# The libraries as headers only, for a cross build whose compiler must not search the build
# machine's /usr/include (its glibc and Linux headers would shadow the target's own). The
# folders of just these libraries are linked into one folder of the build tree and that folder
# alone is given to the compiler, as a system folder so the libraries' warnings stay theirs.
# Defines the targets the project otherwise gets from find_package.
set(_qb_headers ${CMAKE_BINARY_DIR}/header-only-include)
file(MAKE_DIRECTORY ${_qb_headers})
foreach(dir boost nlohmann spdlog fmt)
  if(NOT IS_DIRECTORY ${QB_HEADER_ONLY_SOURCE_DIR}/${dir})
    message(FATAL_ERROR "${QB_HEADER_ONLY_SOURCE_DIR}/${dir} is missing: scripts/bootstrap.sh windows")
  endif()
  if(NOT EXISTS ${_qb_headers}/${dir})
    file(CREATE_LINK ${QB_HEADER_ONLY_SOURCE_DIR}/${dir} ${_qb_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(qb_header_only_libs INTERFACE IMPORTED)
set_target_properties(qb_header_only_libs PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_qb_headers})

# Asio's sockets on Windows live in Winsock and its extensions.
add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE qb_header_only_libs
                      $<$<PLATFORM_ID:Windows>:ws2_32 mswsock>)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE qb_header_only_libs)
# spdlog and fmt are built from these headers (logging/).
add_library(qb_logging_headers INTERFACE)
target_link_libraries(qb_logging_headers INTERFACE qb_header_only_libs)
set(QB_FMT_INCLUDE_DIR ${_qb_headers})
unset(_qb_headers)
