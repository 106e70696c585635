# The startup-items tab: launch daemons, launch agents and login items (app/UI/Controllers/launchd).
file(GLOB TARVEX_LAUNCHD_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/launchd/*.cpp ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/launchd/*.h)
# The table columns and cells of the activity views serve here too.
if(NOT TARGET tarvex_filtercells)
  include(${CMAKE_CURRENT_LIST_DIR}/actions.cmake)
endif()
add_library(tarvex_launchd STATIC ${TARVEX_LAUNCHD_SOURCES})
target_include_directories(tarvex_launchd PUBLIC ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/launchd)
target_link_libraries(tarvex_launchd PUBLIC tarvex_uikit tarvex_filtercells tarvex_appdata tarvex_appkit tarvex_resources tarvex_shell)
