#pragma once
// Task, thread and memory-region queries of another process, answered from /proc. A task
// port is the process's pid and a thread port is the thread's id; a task port is granted
// when the caller may read the process's memory (the kernel's ptrace access check).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kern {

using kern_return_t = int;
using mach_port_t = uint32_t;
using task_t = mach_port_t;
using thread_act_t = mach_port_t;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;

constexpr int TASK_BASIC_INFO_64 = 5;
constexpr int TASK_VM_INFO = 23;
constexpr int THREAD_BASIC_INFO = 3;
constexpr int VM_REGION_TOP_INFO = 12;

struct time_value_t {
    int32_t seconds;
    int32_t microseconds;
};

#pragma pack(push, 4)
struct task_basic_info_64 {
    int32_t suspend_count;
    uint64_t virtual_size;
    uint64_t resident_size;
    time_value_t user_time;   // threads that have ended
    time_value_t system_time; // threads that have ended
    int32_t policy;
};
#pragma pack(pop)
static_assert(sizeof(task_basic_info_64) == 40);

struct task_vm_info {
    uint64_t virtual_size;
    int32_t region_count;
    int32_t page_size;
    uint64_t resident_size;
    uint64_t resident_size_peak;
    uint64_t internal;                    // anonymous resident memory
    uint64_t external;                    // file-backed resident memory
    uint64_t purgeable_volatile_resident; // memory given back lazily (MADV_FREE)
    uint64_t compressed;                  // swapped out
    uint64_t phys_footprint;              // anonymous resident plus swapped out
};

struct thread_basic_info {
    time_value_t user_time;
    time_value_t system_time;
    int32_t cpu_usage; // tenths of a percent of one processor, lifetime average
    int32_t policy;
    int32_t run_state; // 1 running, 2 stopped, 3 waiting, 4 uninterruptible, 5 halted
    int32_t flags;     // 0x2 idle
    int32_t suspend_count;
    int32_t sleep_time;
};

struct vm_region_top_info {
    uint32_t obj_id;
    uint32_t ref_count;
    uint32_t private_pages_resident;
    uint32_t shared_pages_resident;
    uint8_t share_mode; // the share modes of kernel/Translate.h
};

struct ipc_info_space_basic {
    uint32_t iisb_genno_mask;
    uint32_t iisb_table_size;
    uint32_t iisb_table_next;
    uint32_t iisb_table_inuse; // open descriptors
    uint32_t iisb_reserved[2];
};

// Sizes of the records above in 32-bit words, for the count arguments.
template <typename T> constexpr uint32_t wordCount() {
    return uint32_t(sizeof(T) / sizeof(uint32_t));
}

task_t mach_task_self();
kern_return_t task_for_pid(task_t self, int32_t pid, task_t* task);
// True for a kernel thread: it has no memory of its own, so its task port is always refused.
bool isKernelTask(int32_t pid);
kern_return_t mach_port_deallocate(task_t self, mach_port_t name);
// `count` holds the room in 32-bit words and receives the words written.
kern_return_t task_info(task_t task, int flavor, void* info, uint32_t* count);
kern_return_t task_threads(task_t task, std::vector<thread_act_t>& threads);
kern_return_t thread_info(thread_act_t thread, int flavor, void* info, uint32_t* count);
// The first region at or above *address: its start and size, and its top information.
kern_return_t mach_vm_region(task_t task, uint64_t* address, uint64_t* size, int flavor, void* info,
                             uint32_t* count);
kern_return_t mach_port_space_basic_info(task_t task, ipc_info_space_basic* info);

} // namespace kern
