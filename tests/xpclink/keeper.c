// A program that leaves its address space to another process: it starts a process sharing its memory (a
// clone that is no thread), writes that process's pid to its standard output, and runs /bin/sleep once a line
// comes on its standard input. Built without sanitizers, which cannot run such a process.
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

static char stack[64 * 1024];

static int keep(void* unused) {
    (void)unused;
    for (;;) syscall(SYS_pause);
    return 0;
}

int main(void) {
    const pid_t kept = clone(keep, stack + sizeof stack, CLONE_VM | SIGCHLD, NULL);
    if (write(1, &kept, sizeof kept) != (ssize_t)sizeof kept) return 1;
    char c;
    if (read(0, &c, 1) == 1) execl("/bin/sleep", "sleep", "30", (char*)NULL);
    return 127;
}
