# What `cmake --install <build> --prefix DIR` puts into DIR: the delivered
# programs in bin/, their shared libraries in lib/ (with a version), and in
# include/zelvorn/ the headers of the locator library and of the hardware
# libraries below the servers (J2534 PassThru, XL Driver Library) for those
# who build against them. Every installed file finds its libraries through
# the run path $ORIGIN/../lib, in the build tree as well as in DIR, so that a
# copied or installed server loads the hardware library of its own
# installation or the system's, never the build tree's simulated one. The
# simulators (sim/) and the developer tools stay in the build tree, except
# zreg, the registry editor that registering a J2534 library needs.
set(ZV_INSTALLED_PROGRAMS linkserv_j2534 linkserv_vector zelvornapp zelvornset zelvorntray instlaunch rootedit zreg)
# zelvorn_msi stands for the system's installer library that kelvaneca uses.
set(ZV_INSTALLED_LIBRARIES zelvornlocate kelvaneca zelvorn_msi)
set(ZV_INSTALLED_HEADERS platform/j2534/j2534.h platform/vxl/xl_api.h device_tools/locate/zelvornlocate.h)

foreach(target ${ZV_INSTALLED_PROGRAMS} ${ZV_INSTALLED_LIBRARIES})
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
    # RUNPATH rather than RPATH: LD_LIBRARY_PATH still comes first.
    target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
    install(TARGETS ${target} RUNTIME DESTINATION bin LIBRARY DESTINATION lib)
  endif()
endforeach()
foreach(target ${ZV_INSTALLED_LIBRARIES})
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endforeach()
foreach(header ${ZV_INSTALLED_HEADERS})
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION include/zelvorn)
endforeach()
