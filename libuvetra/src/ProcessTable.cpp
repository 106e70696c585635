/*
 * Keeps reference-counted process records in a red-black tree keyed by pid, each with the strings
 * and the program bindings that matching needs. A record is built outside the lock, linked into
 * the tree, then bound to matching programs; unlinking hands the tree's reference to the caller,
 * and the last put frees the record. processes_lock guards the tree and its count, while each
 * record's own lock guards its binding list and may be taken inside processes_lock, not the other
 * way round.
 */
#include "ProcessTable.h"
#include "Program.h"
#include "Tralloc.h"

#include <cstring>
#include <ctime>
#include <mutex>

std::shared_mutex processes_lock;
rb_root processes;
int64_t nb_processes = 0;

// The three functions are tested together because a result that could not be released with
// ulumex_free would be of no use.
bool ulumex_available() {
    return ulumex_list_processes != nullptr && ulumex_info_process != nullptr && ulumex_free != nullptr;
}

namespace {

process* entry(rb_node* node) {
    return list_entry(node, process, node);
}

// Raises the count only from a positive value, so a record whose last reference is gone is not
// revived. A failed exchange reloads count, and the loop tests it again before retrying.
process* addrefSafe(process* p) {
    int64_t count = p->refcount.load();
    while (count > 0) {
        if (p->refcount.compare_exchange_weak(count, count + 1))
            return p;
    }
    return nullptr;
}

// Also runs on half-built records, so programs must be initialised before the first failure exit.
// The inner scope releases the lock before the destructor runs, as a held mutex must not be
// destroyed.
void freeProcess(process* p) {
    {
        std::unique_lock<std::shared_mutex> lock(p->lock);
        while (!list_empty(&p->programs)) {
            list_head* first = p->programs.next;
            list_del(first);
            tralloc_free(list_entry(first, bound_program, link));
        }
    }
    tralloc_free(p->path);
    tralloc_free(p->cmdln);
    tralloc_free(p->ppath);
    tralloc_free(p->pcmdln);
    for (match_string& ms : p->ms)
        match_string_free(&ms);
    p->~process();
    tralloc_free(p);
}

// Takes no reference: the caller must hold processes_lock for as long as it uses the node.
rb_node* findNode(int32_t pid) {
    rb_node* node = processes.node;
    while (node) {
        process* p = entry(node);
        if (pid < p->pid)
            node = node->rb_left;
        else if (pid > p->pid)
            node = node->rb_right;
        else
            return node;
    }
    return nullptr;
}

// Absent text is matched as an empty string, so all four match strings are set up even when the
// parent is unknown.
bool prepare(match_string* ms, const char* text) {
    if (!text)
        text = "";
    return match_string_init(ms, text, strlen(text)) != 0;
}

} // namespace

// Walks down to the empty child slot where the pid belongs. With 10 at the root and 20 to its
// right, pid 15 goes right, then left, and lands in 20's left slot. A duplicate returns before the
// tree is touched.
int link_process_rb(process* p) {
    rb_node** link = &processes.node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        process* other = entry(parent);
        if (p->pid < other->pid)
            link = &parent->rb_left;
        else if (p->pid > other->pid)
            link = &parent->rb_right;
        else
            return -17;
    }
    rb_link_node(&p->node, parent, link);
    rb_insert_color(&p->node, &processes);
    return 0;
}

int __alloc_link_process(int32_t pid, int32_t ppid, const char* path, size_t path_len, const char* cmdln,
                         size_t cmdln_len, timespec start) {
    void* memory = tralloc_calloc(sizeof(process));
    if (!memory)
        return -12;
    auto* p = new (memory) process();
    p->refcount.store(1);
    p->pid = pid;
    p->ppid = ppid;
    p->start = start;
    list_init(&p->programs);
    // A null path is stored as an empty copy, so a null result here can only mean that memory ran
    // out.
    p->path = tralloc_strndup(path ? path : "", path ? path_len : 0);
    if (!p->path) {
        freeProcess(p);
        return -12;
    }
    if (cmdln && cmdln_len)
        p->cmdln = tralloc_strndup(cmdln, cmdln_len);
    if (ulumex_available()) {
        if (ulumex_proc_info* parent = ulumex_info_process(ppid)) {
            p->ppath = tralloc_strdup(parent->pathname);
            p->pcmdln = tralloc_strdup(parent->cmdln);
            ulumex_free(parent);
        }
    }
    // The order must be that of a program's patterns, since program_matches compares them index by
    // index.
    const char* texts[4] = {p->path, p->cmdln, p->ppath, p->pcmdln};
    for (int i = 0; i < 4; ++i) {
        if (!prepare(&p->ms[i], texts[i])) {
            freeProcess(p);
            return -12;
        }
    }
    // The record goes into the table before programs are bound to it, so that a program created
    // or released meanwhile finds it there; a lookup reference keeps it alive while binding.
    p->refcount.store(2);
    {
        std::unique_lock<std::shared_mutex> lock(processes_lock);
        if (link_process_rb(p) != 0) {
            // No other thread has seen this record, so it is freed directly although its count is
            // 2.
            lock.unlock();
            freeProcess(p);
            return -17;
        }
        ++nb_processes;
    }
    // Pid 0 gets no bindings; __alloc_program skips it as well.
    if (pid != 0)
        programs_bind_matching(p);
    // Normally leaves the table's reference, 2 down to 1. If the pid was unlinked and released
    // during binding, this put is the last and frees the record.
    put_process(p);
    return 0;
}

int alloc_link_process(int32_t pid, int32_t ppid, const char* path, size_t path_len, const char* cmdln,
                       size_t cmdln_len, timespec start) {
    // The lock is free between unlinking and linking, so another thread can record the same pid
    // first, which gives -17. Holders of the old record keep it alive until their own put.
    if (process* old = unlink_process(pid))
        put_process(old);
    return __alloc_link_process(pid, ppid, path, path_len, cmdln, cmdln_len, start);
}

process* unlink_process(int32_t pid) {
    std::unique_lock<std::shared_mutex> lock(processes_lock);
    rb_node* node = findNode(pid);
    if (!node)
        return nullptr;
    rb_erase(node, &processes);
    --nb_processes;
    // The count stays as it is: the table's reference now belongs to the caller, who must put it.
    return entry(node);
}

process* __get_process(int32_t pid) {
    rb_node* node = findNode(pid);
    return node ? addrefSafe(entry(node)) : nullptr;
}

process* get_process(int32_t pid) {
    std::shared_lock<std::shared_mutex> lock(processes_lock);
    return __get_process(pid);
}

bool learn_process(int32_t pid, timespec start) {
    ulumex_proc_info* info = ulumex_info_process(pid);
    if (!info)
        return false;
    const char* path = info->pathname ? info->pathname : "";
    const char* cmdln = info->cmdln;
    // The result is ignored, so true means only that the pid was listed. get_or_learn_process
    // therefore looks it up again, finding the other thread's record after -17 and null after a
    // failed allocation.
    __alloc_link_process(pid, info->ppid, path, std::strlen(path), cmdln, cmdln ? std::strlen(cmdln) : 0, start);
    ulumex_free(info);
    return true;
}

process* get_or_learn_process(int32_t pid) {
    if (process* p = get_process(pid))
        return p;
    if (pid <= 0 || !ulumex_available())
        return nullptr;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // An exec record that came meanwhile is fresher than this listing: it stays.
    if (!learn_process(pid, now))
        return nullptr;
    return get_process(pid);
}

// Skips the lock round trip of put_process, which would lock processes_lock a second time on this
// thread.
void __put_process(process* p) {
    if (p->refcount.fetch_sub(1) != 1)
        return;
    p->flags.fetch_or(kProcessDying);
    freeProcess(p);
}

void put_process(process* p) {
    if (p->refcount.fetch_sub(1) != 1)
        return;
    p->flags.fetch_or(kProcessDying);
    // Readers that found the record under the table's lock are done with it once the lock is ours.
    { std::unique_lock<std::shared_mutex> lock(processes_lock); }
    freeProcess(p);
}

// Creating a program and creating a process can both reach the same pair, so a second binding is a
// successful no-op.
int bind_program(process* p, const program* prog) {
    std::unique_lock<std::shared_mutex> lock(p->lock);
    for (list_head* l = p->programs.next; l != &p->programs; l = l->next) {
        if (list_entry(l, bound_program, link)->prog == prog)
            return 0; // already bound
    }
    auto* node = static_cast<bound_program*>(tralloc_malloc(sizeof(bound_program)));
    if (!node)
        return -12;
    // The binding holds no reference on the program; deref_program removes it from the processes
    // before freeing the program.
    node->hash = prog->hash;
    node->prog = prog;
    list_add_tail(&node->link, &p->programs);
    return 0;
}

void unbind_program(process* p, const program* prog) {
    std::unique_lock<std::shared_mutex> lock(p->lock);
    list_head* l = p->programs.next;
    while (l != &p->programs) {
        // Saved first, because the node may be freed below.
        list_head* next = l->next;
        bound_program* node = list_entry(l, bound_program, link);
        if (node->prog == prog) {
            list_del(l);
            tralloc_free(node);
        }
        l = next;
    }
}

std::vector<uint64_t> process_bound_hashes(process* p) {
    std::vector<uint64_t> hashes;
    std::shared_lock<std::shared_mutex> lock(p->lock);
    for (list_head* l = p->programs.next; l != &p->programs; l = l->next)
        hashes.push_back(list_entry(l, bound_program, link)->hash);
    return hashes;
}

// fn must not call anything that takes processes_lock, such as get_process or put_process, nor
// change the tree during the walk.
void processes_for_each_locked(const std::function<void(process*)>& fn) {
    std::unique_lock<std::shared_mutex> lock(processes_lock);
    for (rb_node* node = rb_first(&processes); node; node = rb_next(node))
        fn(entry(node));
}
