// OCUtil's values of the machine: its memory and processors, and the appearance the app shows.

#include "OCUtil.h"

#include "kernel/Sysctl.h"

#include <mutex>

int64_t OCUtil::hw_memorySize() {
    int mib[2] = {kern::CTL_HW, kern::HW_MEMSIZE};
    int64_t v = 0;
    size_t len = sizeof v;
    if (kern::sysctl(mib, 2, &v, &len, nullptr, 0) != 0)
        return 0;
    return v;
}

int32_t OCUtil::hw_ncpu() {
    int mib[2] = {kern::CTL_HW, kern::HW_NCPU};
    int32_t v = 0;
    size_t len = sizeof v;
    if (kern::sysctl(mib, 2, &v, &len, nullptr, 0) != 0)
        return 0;
    return v;
}

namespace {
std::mutex gDarkModeLock;
std::function<bool()> gDarkModeProvider;
} // namespace

bool OCUtil::isDarkMode() {
    std::function<bool()> p;
    {
        std::lock_guard<std::mutex> lock(gDarkModeLock);
        p = gDarkModeProvider;
    }
    return p ? p() : false;
}

void OCUtil::setDarkModeProvider(std::function<bool()> provider) {
    std::lock_guard<std::mutex> lock(gDarkModeLock);
    gDarkModeProvider = std::move(provider);
}
