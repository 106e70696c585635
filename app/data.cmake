# The app's data side: the service client and its callback object, the process registry,
# the activity record store and the event catalogue. No widgets.
set(TARVEX_APPDATA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XPC/XPCClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XPC/XPCClient.h
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/proc/LocalProcManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/proc/LocalProcManager.h
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/ActionPF.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/ActionPF.h
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/DataUpdate.h
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/LineData.h
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/LocalMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/LocalMap.h
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/MapArrayFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions/MapArrayFile.h)
foreach(f ${TARVEX_APPDATA_SOURCES})
  if(NOT EXISTS ${f})
    list(REMOVE_ITEM TARVEX_APPDATA_SOURCES ${f})
  endif()
endforeach()
add_library(tarvex_appdata STATIC ${TARVEX_APPDATA_SOURCES})
target_include_directories(tarvex_appdata PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/XPC
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/proc
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/actions)
target_link_libraries(tarvex_appdata PUBLIC tarvex_shared uvetra_headers tarvex_xpc tarvex_foundation tarvex_dispatch
  Threads::Threads)
# The shared core's record helpers call into libulumex.
if(TARGET ulumex)
  target_link_libraries(tarvex_appdata PUBLIC ulumex)
endif()
