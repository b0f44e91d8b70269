# What `cmake --install <build> --prefix DIR` puts into DIR: the delivered
# programs in bin/, their shared libraries in lib/ (with a version), and in
# include/zelvorn/ the headers of the locator library and of the hardware
# libraries below the servers (J2534 PassThru, XL Driver Library) for those
# who build against them. Every installed file finds its libraries through
# the run path $ORIGIN/../lib, in the build tree as well as in DIR, so that a
# copied or installed server loads the hardware library of its own
# installation or the system's, never the build tree's simulated one; the
# other programs and libraries of the build tree carry it too. The
# simulators (sim/) and the developer tools stay in the build tree, except
# zreg, the registry editor that registering a J2534 library needs.
set(ZV_INSTALLED_PROGRAMS linkserv_j2534 linkserv_vector zelvornapp zelvornset zelvorntray instlaunch rootedit zreg)
# zelvorn_msi stands for the system's installer library that kelvaneca uses.
set(ZV_INSTALLED_LIBRARIES zelvornlocate kelvaneca zelvorn_msi)
set(ZV_INSTALLED_HEADERS platform/j2534/j2534.h platform/vxl/xl_api.h device_tools/locate/zelvornlocate.h)

# The targets of a folder and of every folder below it.
function(zv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zv_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Not only the installed files: every program of bin/ and library of lib/
# carries the same run path, so that a copied or moved tree (the developer
# tools and simulators included) still starts.
zv_targets_below(${CMAKE_SOURCE_DIR} zv_all_targets)
foreach(target ${zv_all_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    set(tree_folder ${CMAKE_BINARY_DIR}/bin)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    get_target_property(folder ${target} LIBRARY_OUTPUT_DIRECTORY)
    set(tree_folder ${CMAKE_BINARY_DIR}/lib)
  else()
    continue()
  endif()
  if(folder STREQUAL tree_folder)
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
    # RUNPATH rather than RPATH: LD_LIBRARY_PATH still comes first.
    set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS -Wl,--enable-new-dtags)
  endif()
endforeach()

foreach(target ${ZV_INSTALLED_PROGRAMS} ${ZV_INSTALLED_LIBRARIES})
  if(TARGET ${target})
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
