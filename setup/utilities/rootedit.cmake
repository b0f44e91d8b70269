# rootedit: the root description file editor that instlaunch carries as
# resource 102.
add_library(zv_rootedit STATIC ${CMAKE_CURRENT_LIST_DIR}/rootedit.cpp ${CMAKE_CURRENT_LIST_DIR}/rootedit_schema.cpp)
target_include_directories(zv_rootedit PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zv_rootedit PUBLIC zv_setup_common)
add_executable(rootedit ${CMAKE_CURRENT_LIST_DIR}/rootedit_main.cpp)
target_link_libraries(rootedit PRIVATE zv_rootedit)
