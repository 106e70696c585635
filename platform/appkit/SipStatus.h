#pragma once

#include <QString>

// The System Integrity Protection status program of this platform ("csrutil status"). Protection counts
// as disabled when the kernel lets a process read the memory of other processes of its user: no Yama
// module, or Yama's ptrace scope 0.
class SipStatus {
  public:
    static constexpr const char* defaultYamaScopePath = "/proc/sys/kernel/yama/ptrace_scope";

    // Whether protection is disabled, judged from the Yama ptrace-scope file at that path.
    static bool disabled(const QString& yamaScopePath = QString::fromLatin1(defaultYamaScopePath));
    // The line the status program prints: "System Integrity Protection status: disabled." or "... enabled.".
    static QString statusLine(bool disabled);
    // The status program to run: "/usr/bin/csrutil" when that exists, else the one beside the app's own
    // executable (the bundle's Contents/MacOS/csrutil).
    static QString programPath();
};
