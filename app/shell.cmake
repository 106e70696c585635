# The app shell: start-up checks, installer, main window and tabs, guide windows, menu windows and alerts.
set(TARVEX_SHELL_DIRS
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/MainTab
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/menu
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/guide)
set(TARVEX_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AppDelegate.cpp ${CMAKE_CURRENT_LIST_DIR}/AppDelegate.h
  ${CMAKE_CURRENT_LIST_DIR}/SEInstaller.cpp ${CMAKE_CURRENT_LIST_DIR}/SEInstaller.h)
foreach(d ${TARVEX_SHELL_DIRS})
  file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h)
  list(APPEND TARVEX_SHELL_SOURCES ${found})
endforeach()
add_library(tarvex_shell STATIC ${TARVEX_SHELL_SOURCES})
target_include_directories(tarvex_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${TARVEX_SHELL_DIRS})
target_link_libraries(tarvex_shell PUBLIC tarvex_uikit tarvex_appdata tarvex_networkextension tarvex_systemextensions
  tarvex_resources tarvex_appkit PkgConfig::PLIST)
# The privileged helper lies beside the app in the bundle.
if(TARGET tarvex_sysext)
  add_dependencies(tarvex_shell tarvex_sysext)
endif()
