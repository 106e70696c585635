/*
 * Keeps one list of reference-counted programs and binds them to processes from both sides: a new
 * program walks the process table, and a new process walks this list. Whichever comes second finds
 * the first, because each is published before its walk starts. programs_lock is released before
 * the process table is locked, so the two locks are not nested here.
 */
#include "Program.h"
#include "Murmur.h"
#include "ProcessTable.h"
#include "Tralloc.h"

#include <cstring>
#include <mutex>

std::shared_mutex programs_lock;
int64_t nb_programs = 0;

namespace {

list_head programs{&programs, &programs};

void freeProgram(program* prog) {
    for (pattern& p : prog->patterns)
        match_pattern_free(&p);
    prog->~program();
    tralloc_free(prog);
}

// Texts fill the even words and flags the odd ones, 64 bytes in all, so equal texts with different
// flags give different programs.
uint64_t programHash(const char* const texts[4], const int wild[4]) {
    uint64_t words[8];
    for (int i = 0; i < 4; ++i) {
        words[2 * i] = murmur_hash64(texts[i], strlen(texts[i]));
        words[2 * i + 1] = static_cast<uint64_t>(wild[i]);
    }
    return murmur_hash64(words, sizeof words);
}

} // namespace

bool program_matches(const program* prog, const process* p) {
    for (int i = 0; i < 4; ++i) {
        if (!match_pattern(&prog->patterns[i], &p->ms[i]))
            return false;
    }
    return true;
}

// Refuses a count of zero, since deref_program is by then already taking the program down.
program* ref_program(program* prog) {
    int64_t count = prog->refcount.load();
    while (count > 0) {
        if (prog->refcount.compare_exchange_weak(count, count + 1))
            return prog;
    }
    return nullptr;
}

// Returns one reference that the caller must give back with deref_program, whether the program is
// new or shared.
program* __alloc_program(const char* const texts[4], const int wild[4]) {
    void* memory = tralloc_calloc(sizeof(program));
    if (!memory)
        return nullptr;
    auto* prog = new (memory) program();
    prog->hash = programHash(texts, wild);
    prog->refcount.store(1);
    for (int i = 0; i < 4; ++i) {
        if (!match_pattern_init(&prog->patterns[i], texts[i], strlen(texts[i]), wild[i])) {
            freeProgram(prog);
            return nullptr;
        }
    }
    bool anyWild = wild[0] || wild[1] || wild[2] || wild[3];
    {
        std::unique_lock<std::shared_mutex> lock(programs_lock);
        for (list_head* l = programs.next; l != &programs; l = l->next) {
            program* other = list_entry(l, program, link);
            // A program with this hash whose count has reached zero cannot be shared; the walk
            // goes on and the new one is listed beside it.
            if (other->hash == prog->hash && ref_program(other)) {
                lock.unlock();
                freeProgram(prog);
                return other;
            }
        }
        // Programs without wildcards stay ahead of the others, so a new process binds them first.
        // Flags 0,1,0,0 already send a program to the tail.
        if (anyWild)
            list_add_tail(&prog->link, &programs);
        else
            list_add_front(&prog->link, &programs);
        ++nb_programs;
    }
    // A process linked during this step may find the program by itself; bind_program ignores the
    // repeat.
    processes_for_each_locked([prog](process* p) {
        if (p->pid != 0 && program_matches(prog, p))
            bind_program(p, prog);
    });
    return prog;
}

void deref_program(program* prog) {
    if (prog->refcount.fetch_sub(1) != 1)
        return;
    // Out of the list first, so that no process created meanwhile binds it again; then unbound
    // from every process; then nothing can reach it.
    {
        std::unique_lock<std::shared_mutex> lock(programs_lock);
        list_del(&prog->link);
        --nb_programs;
    }
    processes_for_each_locked([prog](process* p) { unbind_program(p, prog); });
    freeProgram(prog);
}

// A count may drop to zero just after the test. deref_program then waits for programs_lock and
// unbinds afterwards, which reaches this process only because it is already in the table.
void programs_bind_matching(process* p) {
    std::shared_lock<std::shared_mutex> lock(programs_lock);
    for (list_head* l = programs.next; l != &programs; l = l->next) {
        program* prog = list_entry(l, program, link);
        if (prog->refcount.load() != 0 && program_matches(prog, p))
            bind_program(p, prog);
    }
}

int64_t programs_count() {
    std::shared_lock<std::shared_mutex> lock(programs_lock);
    return nb_programs;
}
