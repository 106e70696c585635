// csrutil: reports the System Integrity Protection status of this machine.
//   csrutil status
#include "SipStatus.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "status") != 0) {
        std::fprintf(stderr, "usage: csrutil status\n");
        return 64;
    }
    const QString line = SipStatus::statusLine(SipStatus::disabled());
    std::printf("%s\n", line.toUtf8().constData());
    return 0;
}
