// A process whose threads end together: seven threads spin once all are running while the main thread
// ends the process with status 3. Never built with a sanitizer, whose runtimes refuse thread starts in a
// child forked from a process with threads.

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kThreads = 8;
pthread_barrier_t ready;

void* spin(void*) {
    pthread_barrier_wait(&ready);
    volatile bool done = false;
    while (!done) {
    }
    return nullptr;
}

} // namespace

int main() {
    pthread_barrier_init(&ready, nullptr, kThreads);
    for (int t = 1; t < kThreads; ++t) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, spin, nullptr) != 0)
            return 1;
    }
    pthread_barrier_wait(&ready);
    _exit(3);
}
