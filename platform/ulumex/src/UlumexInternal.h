#pragma once
// Shared helpers of the library's units.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ulumex {

// The proc root: TARVEX_PROC_ROOT when set (fixture trees), else "/proc".
std::string procRoot();
// The same root without building a text of it, for paths asked for very often.
std::string_view procRootView();
std::string pidDir(int32_t pid);

// Copies `src` into a fixed text field, cut at size - 1 and NUL-terminated.
inline void copyText(char* dst, size_t size, const std::string& src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A malloc'ed copy of a list for the caller (released with ulumex_free); null when
// empty or out of memory. `count` receives the number of records handed out.
template <typename T> T* handOut(const std::vector<T>& v, int32_t* count) {
    if (v.empty())
        return nullptr;
    T* p = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
    if (!p)
        return nullptr;
    std::memcpy(p, v.data(), v.size() * sizeof(T));
    if (count)
        *count = int32_t(v.size());
    return p;
}

// The descriptors of a process with their link targets; false when the folder cannot
// be read (process gone or not ours to see).
struct FdLink {
    int32_t fd;
    std::string target;
};
bool listFdLinks(int32_t pid, std::vector<FdLink>& out);

} // namespace ulumex
