# Installation: the headers, the library, the maker's three service libraries, on Linux the
# simulated machine that the library runs against there, the forwarder, and a CMake package:
#
#   find_package(tavik CONFIG REQUIRED)
#   target_link_libraries(my_host PRIVATE tavik::tavik)
#
# tavik::tavik brings everything a host compiles and links against: the library's headers, the
# Win32 layer (the SDK's libraries on Windows, the simulated machine elsewhere) and the services
# (orvo::log, orvo::coreutils, orvo::platform, also usable on their own).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tavik_install_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/tavik)

# The installed targets find their headers under include/ of the prefix.
foreach(target tavik tavik_win32 orvo_log orvo_coreutils orvo_platform)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
# A host that installs a log sink or stamps its own samples needs the services too; the build
# tree links them where they are used.
target_link_libraries(tavik INTERFACE $<INSTALL_INTERFACE:orvo::log> $<INSTALL_INTERFACE:orvo::coreutils>
  $<INSTALL_INTERFACE:orvo::platform>)

set_target_properties(tavik_win32 PROPERTIES EXPORT_NAME win32)
set_target_properties(orvo_log PROPERTIES EXPORT_NAME log)
set_target_properties(orvo_coreutils PROPERTIES EXPORT_NAME coreutils)
set_target_properties(orvo_platform PROPERTIES EXPORT_NAME platform)

set(tavik_installed_targets tavik tavik_win32)
if(NOT WIN32)
  set_property(TARGET tavik_win32sim APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(tavik_win32sim PROPERTIES EXPORT_NAME win32sim)
  list(APPEND tavik_installed_targets tavik_win32sim)
  # The libraries find each other beside themselves, the forwarder finds them in ../lib.
  set_target_properties(tavik orvo_log orvo_coreutils orvo_platform tavik_win32sim PROPERTIES
    INSTALL_RPATH "$ORIGIN")
  set_target_properties(tavik_forward PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS orvo_log orvo_coreutils orvo_platform EXPORT tavikServices
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${tavik_installed_targets} EXPORT tavikTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tavik_forward RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavik DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/win32/include/tavik_win32.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  # Windows has the SDK; elsewhere the subset and the simulated machine's control interface.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/win32/include/tavik_win32
    ${PROJECT_SOURCE_DIR}/win32/touchinjection/include/tavik_win32
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
foreach(service log coreutils platform)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/services/${service}/include/orvo
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT tavikServices NAMESPACE orvo:: FILE tavikServicesTargets.cmake
  DESTINATION ${tavik_install_cmakedir})
install(EXPORT tavikTargets NAMESPACE tavik:: FILE tavikTargets.cmake
  DESTINATION ${tavik_install_cmakedir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavikConfig.cmake INSTALL_DESTINATION ${tavik_install_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavikConfig.cmake ${PROJECT_BINARY_DIR}/tavikConfigVersion.cmake
  DESTINATION ${tavik_install_cmakedir})
