# The activity views: the record filter (no widgets), the cells of the filter tables, the detail window of a
# record, the activity table and the label-value rows. Included by app/CMakeLists.txt, and by the tests and
# benchmarks of builds without the windowed app (which build the record filter alone).
set(TARVEX_ACTIONS_DIR ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions)
if(NOT TARGET tarvex_appdata)
  include(${CMAKE_CURRENT_LIST_DIR}/data.cmake)
endif()

# The record filter and its configuration.
if(NOT TARGET tarvex_actions_filter)
  file(GLOB TARVEX_ACTIONS_FILTER_SOURCES CONFIGURE_DEPENDS ${TARVEX_ACTIONS_DIR}/Filter/*.cpp
    ${TARVEX_ACTIONS_DIR}/Filter/*.h)
  add_library(tarvex_actions_filter STATIC ${TARVEX_ACTIONS_FILTER_SOURCES})
  target_include_directories(tarvex_actions_filter PUBLIC ${TARVEX_ACTIONS_DIR}/Filter)
  target_link_libraries(tarvex_actions_filter PUBLIC tarvex_appdata)
endif()

if(NOT TARVEX_WITH_QT OR NOT TARGET tarvex_uikit)
  return()
endif()

# The cells of the filter tables and the activity table's view class; the startup-items page uses them too.
if(NOT TARGET tarvex_filtercells)
  file(GLOB TARVEX_FILTERCELLS_SOURCES CONFIGURE_DEPENDS ${TARVEX_ACTIONS_DIR}/Filter/cells/*.cpp
    ${TARVEX_ACTIONS_DIR}/Filter/cells/*.h)
  add_library(tarvex_filtercells STATIC ${TARVEX_FILTERCELLS_SOURCES})
  target_include_directories(tarvex_filtercells PUBLIC ${TARVEX_ACTIONS_DIR}/Filter/cells)
  target_link_libraries(tarvex_filtercells PUBLIC tarvex_uikit)
endif()

# The detail window, the label-value rows, the activity table, the activity page, the filter editor and the
# area's scenes.
if(NOT TARGET tarvex_actions)
  file(GLOB TARVEX_ADW_SOURCES CONFIGURE_DEPENDS ${TARVEX_ACTIONS_DIR}/QXKActionDetailWindow/*.cpp
    ${TARVEX_ACTIONS_DIR}/QXKActionDetailWindow/*.h ${TARVEX_ACTIONS_DIR}/Page/*.cpp ${TARVEX_ACTIONS_DIR}/Page/*.h
    ${TARVEX_ACTIONS_DIR}/FilterEditor/*.cpp ${TARVEX_ACTIONS_DIR}/FilterEditor/*.h)
  add_library(tarvex_actions STATIC ${TARVEX_ADW_SOURCES}
    ${TARVEX_ACTIONS_DIR}/ActionsScenes.cpp ${TARVEX_ACTIONS_DIR}/ActionsScenes.h
    ${TARVEX_ACTIONS_DIR}/CacheIndexDic.cpp ${TARVEX_ACTIONS_DIR}/CacheIndexDic.h
    ${TARVEX_ACTIONS_DIR}/QXKATableController.cpp ${TARVEX_ACTIONS_DIR}/QXKATableController.h)
  target_include_directories(tarvex_actions PUBLIC ${TARVEX_ACTIONS_DIR} ${TARVEX_ACTIONS_DIR}/QXKActionDetailWindow
    ${TARVEX_ACTIONS_DIR}/Page ${TARVEX_ACTIONS_DIR}/FilterEditor)
  target_link_libraries(tarvex_actions PUBLIC tarvex_actions_filter tarvex_filtercells tarvex_shell tarvex_security)
endif()
