# The network tab: the connections of every process (app/UI/Controllers/net).
file(GLOB TARVEX_NET_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/net/*.cpp ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/net/*.h)
# The table columns and cells of the activity views serve here too.
if(NOT TARGET tarvex_filtercells)
  include(${CMAKE_CURRENT_LIST_DIR}/actions.cmake)
endif()
add_library(tarvex_net STATIC ${TARVEX_NET_SOURCES})
target_include_directories(tarvex_net PUBLIC ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/net)
target_link_libraries(tarvex_net PUBLIC tarvex_uikit tarvex_filtercells tarvex_appdata tarvex_appkit tarvex_resources)
