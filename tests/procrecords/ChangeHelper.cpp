// The helper of the records' end-to-end test (see RecordsE2ETest.cpp): a process that sleeps on its standard
// input and, for each command byte it reads there, makes one change to itself in one short wake, answers the
// byte on its standard output and sleeps again. It says 'r' once it is ready. Its arguments: a file to open,
// a folder to change to and to write in, and a text that it rewrites in place (its command line, as /proc
// shows it). Built without a sanitizer: a sanitizer's runtime would add its own work to each wake.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

void* sleeper(void*) {
    for (;;)
        pause();
    return nullptr;
}

// A filter that allows every call: the process then runs under a seccomp filter, as a sandboxed one does.
bool sandbox() {
    sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{1, allow};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

bool change(char command, char** argv) {
    static char block[256 * 1024];
    switch (command) {
    case 'f': // opens a file
        return open(argv[1], O_RDONLY | O_CREAT | O_CLOEXEC, 0600) >= 0;
    case 's': // opens a socket
        return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0;
    case 'c': // changes its folder
        return chdir(argv[2]) == 0;
    case 'a': // rewrites its command line ("before" becomes "after!")
        std::memcpy(argv[3], "after!", 6);
        return true;
    case 'w': { // writes a file
        std::memset(block, 'w', sizeof block);
        const std::string path = std::string(argv[2]) + "/written";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && write(fd, block, sizeof block) == ssize_t(sizeof block);
        if (fd >= 0)
            close(fd);
        return ok;
    }
    case 't': { // starts a thread
        pthread_t t;
        return pthread_create(&t, nullptr, sleeper, nullptr) == 0;
    }
    case 'u': // takes another user's rights
        return setresuid(uid_t(-1), 65534, uid_t(-1)) == 0;
    case 'x': // runs sandboxed from now on
        return sandbox();
    default:
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    char answer = 'r';
    if (write(1, &answer, 1) != 1)
        return 1;
    char command = 0;
    while (read(0, &command, 1) == 1) {
        answer = change(command, argv) ? command : '!';
        if (write(1, &answer, 1) != 1)
            return 1;
    }
    return 0;
}
