#pragma once
// The table of live processes, keyed by pid, with the programs each process belongs to.

#include "ListHead.h"
#include "Match.h"
#include "RbTree.h"
#include "ulumex.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <shared_mutex>
#include <vector>

struct program;

struct bound_program {
    list_head link;
    uint64_t hash;
    const program* prog; // identifies the binding, so that an equal program created meanwhile keeps its own
};

constexpr uint8_t kProcessDying = 1;

struct process {
    std::atomic<int64_t> refcount; // the table holds one reference
    int32_t pid;
    int32_t ppid;
    timespec start;
    char* path;
    char* cmdln;  // may be null
    char* ppath;  // parent's path, may be null
    char* pcmdln; // parent's command line, may be null
    std::atomic<uint8_t> flags;
    list_head programs;     // bound_program nodes
    std::shared_mutex lock; // guards programs
    rb_node node;
    match_string ms[4]; // path, command line, parent path, parent command line
};

extern std::shared_mutex processes_lock;
extern rb_root processes;
extern int64_t nb_processes;

// The diagnostics library's functions are taken from the loading process: weak references, null
// when nothing loaded provides them.
extern "C" {
__attribute__((weak)) int32_t* ulumex_list_processes(int32_t* count);
__attribute__((weak)) ulumex_proc_info* ulumex_info_process(int32_t pid);
__attribute__((weak)) void ulumex_free(void* ptr);
}
bool ulumex_available();

// Replaces any record of the pid by a new one: 0, -12 no memory, -17 the pid appeared meanwhile.
int alloc_link_process(int32_t pid, int32_t ppid, const char* path, size_t path_len, const char* cmdln,
                       size_t cmdln_len, timespec start);
int __alloc_link_process(int32_t pid, int32_t ppid, const char* path, size_t path_len, const char* cmdln,
                         size_t cmdln_len, timespec start);
// Records the pid as the diagnostics library lists it, unless the table knows it already (an exec record
// is fresher than a listing); false when the library does not list it. The library must be available.
bool learn_process(int32_t pid, timespec start);
// The record of the pid with a new reference, or null.
process* get_process(int32_t pid);
// The same; a pid the table does not know (its exec record was lost on the way) is looked up in the
// diagnostics library and recorded first, so that a process is never judged as if it ran no program.
process* get_or_learn_process(int32_t pid);
process* __get_process(int32_t pid); // caller holds processes_lock
void put_process(process* p);
void __put_process(process* p);  // caller holds processes_lock for writing
int link_process_rb(process* p); // caller holds processes_lock for writing; -17 duplicate pid
// Takes the pid's record out of the table and hands over the table's reference; null when unknown.
process* unlink_process(int32_t pid);

int bind_program(process* p, const program* prog);
void unbind_program(process* p, const program* prog);
// Hashes of the programs bound to the process.
std::vector<uint64_t> process_bound_hashes(process* p);

// Calls fn for every process in pid order under the table's write lock.
void processes_for_each_locked(const std::function<void(process*)>& fn);
