# The device-tree tab: the registry as an outline kept live, the property outline and the entry header
# (app/UI/Controllers/ioreg).
set(TARVEX_IOREG_DIR ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/ioreg)
file(GLOB_RECURSE TARVEX_IOREG_SOURCES CONFIGURE_DEPENDS ${TARVEX_IOREG_DIR}/*.cpp ${TARVEX_IOREG_DIR}/*.h)
# The label-value rows and the table columns' helpers of the activity views serve here too.
if(NOT TARGET tarvex_actions)
  include(${CMAKE_CURRENT_LIST_DIR}/actions.cmake)
endif()
add_library(tarvex_ioreg STATIC ${TARVEX_IOREG_SOURCES})
target_include_directories(tarvex_ioreg PUBLIC ${TARVEX_IOREG_DIR} ${TARVEX_IOREG_DIR}/tree
  ${TARVEX_IOREG_DIR}/IOProperty ${TARVEX_IOREG_DIR}/detail ${TARVEX_IOREG_DIR}/Controllers)
target_link_libraries(tarvex_ioreg PUBLIC tarvex_uikit tarvex_actions tarvex_filtercells tarvex_shared tarvex_iokit
  tarvex_appkit tarvex_resources)
