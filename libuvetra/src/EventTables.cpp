#include "EventTables.h"

#define ROW(flags, policies, broadcasts)                                                                     \
    { flags, 0, {policies}, {broadcasts}, 0 }
#define EMPTY ROW(0, 0, 0)

evtdsc evtdsc_table[MT_maximum][UVETRA_TYPES_PER_CLASS] = {
    // MT_execmon: EXEC_create, EXEC_destroy, EXEC_mmap
    {ROW(7, 0, 1), ROW(6, 0, 1), ROW(7, 0, 0)},
    // MT_filemon: touch, mkdir, open, modified, readdir, remove .. setsec
    {ROW(7, 0, 0), ROW(7, 0, 0), ROW(3, 0, 0), ROW(6, 0, 0), ROW(3, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0),
     ROW(7, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0)},
    // MT_procmon: exec, signal, kextload, kextunload, iokit, uipc_bind, uipc_connect
    {ROW(7, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0), ROW(6, 0, 0), ROW(6, 0, 0), ROW(7, 0, 0), ROW(7, 0, 0)},
    // MT_netmon: no EndpointSecurity forms
    {EMPTY},
};

#define L(a1, a2, a3, n1, n2, n3)                                                                            \
    { a1, a2, a3, n1, n2, n3 }
#define A1N1(a, n) L(a, 88, 0, n, 88, 0)
#define N1(n) L(88, 0, 0, n, 88, 0)

const int32_t es_evtype_map[MT_maximum][UVETRA_TYPES_PER_CLASS][6] = {
    {
        A1N1(0, 9),  // EXEC_create
        N1(15),      // EXEC_destroy
        A1N1(3, 20), // EXEC_mmap
    },
    {
        A1N1(44, 13),              // FILE_touch
        A1N1(44, 13),              // FILE_mkdir
        A1N1(1, 10),               // FILE_open
        N1(12),                    // FILE_modified
        A1N1(67, 68),              // FILE_readdir
        A1N1(8, 32),               // FILE_remove
        A1N1(8, 32),               // FILE_rmdir
        A1N1(6, 25),               // FILE_rename
        A1N1(40, 41),              // FILE_truncate
        A1N1(42, 19),              // FILE_mklink
        A1N1(48, 29),              // FILE_chmod
        A1N1(49, 30),              // FILE_chown
        A1N1(46, 27),              // FILE_setatr
        L(45, 47, 88, 26, 28, 88), // FILE_setsec
    },
    {
        A1N1(0, 9),   // PROC_exec
        A1N1(7, 31),  // PROC_signal
        A1N1(2, 17),  // SYS_kextload
        N1(18),       // SYS_kextunload
        N1(24),       // SYS_iokit
        A1N1(77, 76), // SYS_uipc_bind
        A1N1(79, 78), // SYS_uipc_connect
    },
    {},
};

void actref_increase(uint32_t mon_type, uint32_t act, int which) {
    evtdsc& e = evtdsc_table[mon_type][act];
    (which == ACTREF_POLICY ? e.policy_count : e.broadcast_count).fetch_add(1);
}

void actref_decrease(uint32_t mon_type, uint32_t act, int which) {
    evtdsc& e = evtdsc_table[mon_type][act];
    (which == ACTREF_POLICY ? e.policy_count : e.broadcast_count).fetch_sub(1);
}
