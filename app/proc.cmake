# The process tab: its rows and columns (no widgets, also built for the sanitizer runs) and its screens.
set(TARVEX_PROC_DIR ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/proc)

# Rows and columns: the process table's row nodes, their building, filtering and sorting, and the column list.
if(NOT TARGET tarvex_proccore)
  add_library(tarvex_proccore STATIC
    ${TARVEX_PROC_DIR}/LocalProcManagerColumns.cpp
    ${TARVEX_PROC_DIR}/Table/ProcNode.cpp ${TARVEX_PROC_DIR}/Table/ProcNode.h
    ${TARVEX_PROC_DIR}/Table/ProcRowBuilder.cpp ${TARVEX_PROC_DIR}/Table/ProcRowBuilder.h
    ${TARVEX_PROC_DIR}/Table/SearchModel.h
    ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/cell/TableColumn.h
    ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/cell/ProcColumnType.h)
  target_include_directories(tarvex_proccore PUBLIC ${TARVEX_PROC_DIR}/Table ${CMAKE_CURRENT_LIST_DIR}/UI/Controllers/cell)
  target_link_libraries(tarvex_proccore PUBLIC tarvex_appdata)
endif()

# The memory page's work without widgets: the string scanner, the strings of a region as lines, the region
# objects with their bytes, and the dump and strings files (also built for the sanitizer runs).
set(TARVEX_PROCMEM_DIR ${TARVEX_PROC_DIR}/detailController/infoControllers)
if(NOT TARGET tarvex_procmem)
  add_library(tarvex_procmem STATIC
    ${TARVEX_PROCMEM_DIR}/textrun.cpp ${TARVEX_PROCMEM_DIR}/textrun.h
    ${TARVEX_PROCMEM_DIR}/QXKProcMem.cpp ${TARVEX_PROCMEM_DIR}/QXKProcMem.h
    ${TARVEX_PROCMEM_DIR}/MemBlock.cpp ${TARVEX_PROCMEM_DIR}/MemBlock.h
    ${TARVEX_PROCMEM_DIR}/RegionFile.cpp ${TARVEX_PROCMEM_DIR}/RegionFile.h)
  target_include_directories(tarvex_procmem PUBLIC ${TARVEX_PROCMEM_DIR})
  target_link_libraries(tarvex_procmem PUBLIC tarvex_shared tarvex_foundation)
  if(TARGET ulumex)
    target_link_libraries(tarvex_procmem PUBLIC ulumex)
  endif()
endif()

# The screens: the process table, its cells, the tab with its search and the column chooser; the info panel
# of the selected process, and its details (the header, the pages and their table base).
if(TARVEX_WITH_QT AND TARGET tarvex_shell AND NOT TARGET tarvex_proc)
  file(GLOB TARVEX_PROC_SOURCES CONFIGURE_DEPENDS
    ${TARVEX_PROC_DIR}/*.cpp ${TARVEX_PROC_DIR}/*.h ${TARVEX_PROC_DIR}/Table/*.cpp ${TARVEX_PROC_DIR}/Table/*.h
    ${TARVEX_PROC_DIR}/info/*.cpp ${TARVEX_PROC_DIR}/info/*.h
    ${TARVEX_PROC_DIR}/detailController/*.cpp ${TARVEX_PROC_DIR}/detailController/*.h
    ${TARVEX_PROC_DIR}/detailController/infoControllers/*.cpp
    ${TARVEX_PROC_DIR}/detailController/infoControllers/*.h)
  get_target_property(core_sources tarvex_proccore SOURCES)
  get_target_property(procmem_sources tarvex_procmem SOURCES)
  list(REMOVE_ITEM TARVEX_PROC_SOURCES ${core_sources} ${procmem_sources}
    ${TARVEX_PROC_DIR}/LocalProcManager.cpp ${TARVEX_PROC_DIR}/LocalProcManager.h)
  if(TARVEX_PROC_SOURCES)
    add_library(tarvex_proc STATIC ${TARVEX_PROC_SOURCES})
    target_include_directories(tarvex_proc PUBLIC ${TARVEX_PROC_DIR} ${TARVEX_PROC_DIR}/info
      ${TARVEX_PROC_DIR}/detailController
      ${TARVEX_PROC_DIR}/detailController/infoControllers)
    target_link_libraries(tarvex_proc PUBLIC tarvex_proccore tarvex_procmem tarvex_shell tarvex_uikit tarvex_appkit)
  endif()
endif()
