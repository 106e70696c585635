// Stands in for the service program in installer tests: runs until it is told to end.
#include <signal.h>
#include <unistd.h>

int main() {
    for (;;)
        pause();
}
