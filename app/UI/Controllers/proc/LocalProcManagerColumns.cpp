/*
 * Defines the process table's columns as one constant list that all callers share by reference.
 * Columns differ in title, width and value type: two hold memory sizes, two hold byte counts and
 * the rest are plain.
 */
#include "LocalProcManager.h"
#include "TableColumn.h"

const std::vector<std::shared_ptr<const TableColumn>>& LocalProcManager::columns() {
    using T = ProcColumnType;
    // Built on the first call; concurrent first calls wait for that one build. The order of the
    // entries is the order of the list callers get.
    static const std::vector<TableColumnPtr> list = {
        TableColumn::make("name", "进程名", 300, true, T::base, true, true),
        TableColumn::make("pid", "进程ID", 50, true, T::base, false, true),
        TableColumn::make("ppid", "父进程ID", 70, true, T::base, false, false),
        TableColumn::make("uname", "用户名", 100, true, T::base, false, false),
        TableColumn::make("path", "进程路径", 900, true, T::base, false, true),
        TableColumn::make("threadnum", "线程数", 100, true, T::base, false, false),
        TableColumn::make("sandBox", "沙盒", 100, true, T::base, false, false),
        TableColumn::make("restricted", "受限制", 100, true, T::base, false, false),
        TableColumn::make("mem_virtual", "虚拟内存", 100, true, T::memory, false, false),
        TableColumn::make("mem_resident", "实际内存", 100, true, T::memory, false, false),
        TableColumn::make("diskio_bytesread", "读取字节", 100, true, T::bytes, false, false),
        TableColumn::make("diskio_byteswritten", "写入字节", 100, true, T::bytes, false, false),
    };
    return list;
}
