#pragma once
// Programs: four patterns for a process's path, command line, parent path and parent command line.
// Equal programs are shared.

#include "ListHead.h"
#include "Match.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>

struct process;

struct program {
    uint64_t hash;
    std::atomic<int64_t> refcount;
    pattern patterns[4];
    list_head link;
};

extern std::shared_mutex programs_lock;
extern int64_t nb_programs;

// texts: four NUL-terminated pattern texts; wild: their wildcard flags. Binds a new program to the
// live processes it matches. Null on failure.
program* __alloc_program(const char* const texts[4], const int wild[4]);
program* ref_program(program* prog); // null once the count reached zero
void deref_program(program* prog);

// Whether the process's four match strings match the program's four patterns.
bool program_matches(const program* prog, const process* p);
// Binds every live program that matches the process (the process is already in the table).
void programs_bind_matching(process* p);
int64_t programs_count();
