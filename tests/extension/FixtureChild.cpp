// The fixture child of the service's end-to-end tests (see ServiceE2ETest.cpp): a named thread, an open
// file, a pipe, a listening and a connected TCP socket on ::1, the marker string, and a page after which
// nothing is mapped. It prints its port, the marker's address and the page's address, then waits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FixtureChild.h"

namespace {

void* namedThread(void* named) {
    pthread_setname_np(pthread_self(), "tarvex-named");
    sem_post(static_cast<sem_t*>(named));
    for (;;)
        pause();
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 1;
    const char* file = argv[1];
    static char marker[64];
    std::strcpy(marker, kMarker);
    // The fixture is ready once its thread has its name.
    static sem_t named;
    sem_init(&named, 0, 0);
    pthread_t t;
    pthread_create(&t, nullptr, namedThread, &named);
    while (sem_wait(&named) != 0) {
    }
    int f = open(file, O_RDWR | O_CREAT, 0600);
    int p[2];
    if (f < 0 || pipe(p) != 0)
        return 2;
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 3;
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return 4;
    int s = accept(l, nullptr, nullptr);
    if (s < 0)
        return 5;
    long page = sysconf(_SC_PAGESIZE);
    auto* two = static_cast<char*>(
        mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(two, 'q', size_t(page));
    munmap(two + page, size_t(page));
    std::printf("%u %llu %llu\n", unsigned(ntohs(a.sin6_port)), (unsigned long long)uintptr_t(marker),
                (unsigned long long)uintptr_t(two));
    std::fflush(stdout);
    for (;;)
        pause();
}

