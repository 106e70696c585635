// OCUtil's values of the machine: its memory and processors, and the appearance the app shows.

#include "OCUtil.h"

#include "kernel/Sysctl.h"

#include <mutex>

namespace {
// One hardware value by its sysctl name; 0 when it cannot be read.
template <typename T> T hardwareValue(int name) {
    int mib[2] = {kern::CTL_HW, name};
    T v = 0;
    size_t len = sizeof v;
    if (kern::sysctl(mib, 2, &v, &len, nullptr, 0) != 0)
        return 0;
    return v;
}
} // namespace

int64_t OCUtil::hw_memorySize() {
    return hardwareValue<int64_t>(kern::HW_MEMSIZE);
}

int32_t OCUtil::hw_ncpu() {
    return hardwareValue<int32_t>(kern::HW_NCPU);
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
