# What `cmake --install` puts under the prefix: the four libraries; their public headers under
# include/qzr (include/qzr/qzr_protocol.h, include/qzr/platform/..., include/qzr/foundation/...,
# include/qzr/transports/...); the CMake package QZR with the imported targets QZR::qzr,
# QZR::transports and the QZR::foundation and QZR::platform they stand on; qzr.pc for
# pkg-config; the licence and the guides. Programs add their own install rules beside their
# targets.
include(CMakePackageConfigHelpers)

install(TARGETS qzr_platform qzr_foundation qzr qzr_transports EXPORT QZRTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(folder platform foundation transports)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzr/${folder}
          FILES_MATCHING PATTERN "*.h")
endforeach()
get_target_property(QZR_ENGINE_HEADERS qzr QZR_PUBLIC_HEADERS)
install(FILES ${QZR_ENGINE_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzr)

set(QZR_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QZR)
install(EXPORT QZRTargets NAMESPACE QZR:: DESTINATION ${QZR_CONFIG_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QZRConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QZRConfig.cmake
                              INSTALL_DESTINATION ${QZR_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QZRConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QZRConfig.cmake ${PROJECT_BINARY_DIR}/QZRConfigVersion.cmake
        DESTINATION ${QZR_CONFIG_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/API.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# qzr.pc finds the prefix from its own place, so that it holds wherever the tree is installed.
file(RELATIVE_PATH QZR_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qzr.pc.in ${PROJECT_BINARY_DIR}/qzr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qzr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
