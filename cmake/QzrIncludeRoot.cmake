# One include root for every public header, the same in the build tree as in the installed one:
#   <qzr/qzr_protocol.h>, <qzr/qzr_header.h>, ...   the engine (qzr/)
#   <qzr/platform/...>, <qzr/foundation/...>,
#   <qzr/transports/...>                            the layers beside and below it
# In the build tree QZR_INCLUDE_ROOT/qzr holds links to the source folders and to the engine's
# public headers, so that nothing is copied and an error points at the file to edit. The
# engine's internal headers are reached from the source root, by the engine and its tests only.
set(QZR_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${QZR_INCLUDE_ROOT}/qzr)
foreach(folder platform foundation transports)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${QZR_INCLUDE_ROOT}/qzr/${folder} SYMBOLIC)
endforeach()

# qzr_public_headers(target header...): headers of the engine's folder that belong to the API.
function(qzr_public_headers target)
  foreach(header ${ARGN})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${QZR_INCLUDE_ROOT}/qzr/${header}
         SYMBOLIC)
    set_property(TARGET ${target} APPEND PROPERTY QZR_PUBLIC_HEADERS
                                                  ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
endfunction()

# qzr_library(target EXPORT_NAME name SOURCES file...): a library of the installed set, known
# to consumers as QZR::name in the build tree and in the installed one alike.
function(qzr_library target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(QZR::${ARG_EXPORT_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${QZR_INCLUDE_ROOT}>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:qzr_warnings>)
endfunction()
