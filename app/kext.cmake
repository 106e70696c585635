# The kernel-modules tab: the loaded modules and the classes of the selected one (app/UI/Controllers/kext).
set(TARVEX_KEXT_DIR ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/kext)
file(GLOB TARVEX_KEXT_SOURCES CONFIGURE_DEPENDS ${TARVEX_KEXT_DIR}/*.cpp ${TARVEX_KEXT_DIR}/*.h)
# The table columns' helpers of the activity views serve here too.
if(NOT TARGET tarvex_filtercells)
  include(${CMAKE_CURRENT_LIST_DIR}/actions.cmake)
endif()
add_library(tarvex_kext STATIC ${TARVEX_KEXT_SOURCES})
target_include_directories(tarvex_kext PUBLIC ${TARVEX_KEXT_DIR})
target_link_libraries(tarvex_kext PUBLIC tarvex_uikit tarvex_filtercells tarvex_shared tarvex_iokit tarvex_appkit
  tarvex_resources)
