#include "ProcCache.h"

#include <cstring>

#include "kernel/Translate.h"
#include "ulumex.h"
#include <cstdint>

namespace {

// UTF-8 text of the bytes, each invalid sequence replaced by U+FFFD.
std::string utf8Lossy(const unsigned char* s, size_t n) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(reinterpret_cast<const char*>(s + i), len);
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

} // namespace

ProcCache& ProcCache::shared() {
    static auto* s = new ProcCache;
    return *s;
}

std::optional<std::string> ProcCache::path(int32_t pid) {
    if (auto hit = cached(pid))
        return hit;
    ulumex_proc_info* pi = ulumex_info_process(pid);
    if (!pi || !pi->pathname || !*pi->pathname) {
        // A kernel thread has no program, and the one it runs under a reused pid is not the one
        // that ended under it.
        const bool kernelThread = pi && (pi->flags & kern::pflag::SYSTEM);
        ulumex_free(pi);
        if (kernelThread)
            return std::nullopt;
        // Nothing runs under the pid now, or its process is ending: a process lets go of its
        // program as it ends, and its entry stays until its parent waits for it (a short mv is
        // read in that moment). The program that ended last under the pid.
        std::lock_guard<std::mutex> lk(lock);
        if (const std::string* last = ended.find(pid))
            return *last;
        return std::nullopt;
    }
    std::string path =
        utf8Lossy(reinterpret_cast<const unsigned char*>(pi->pathname), std::strlen(pi->pathname));
    ulumex_free(pi);
    set(pid, path);
    return path;
}

std::optional<std::string> ProcCache::cached(int32_t pid) const {
    std::lock_guard<std::mutex> lk(lock);
    auto it = pathDic.find(pid);
    if (it == pathDic.end())
        return std::nullopt;
    return it->second;
}

void ProcCache::set(int32_t pid, const std::string& path) {
    std::lock_guard<std::mutex> lk(lock);
    pathDic[pid] = path;
}

void ProcCache::remove(int32_t pid) {
    std::lock_guard<std::mutex> lk(lock);
    auto it = pathDic.find(pid);
    if (it == pathDic.end())
        return;
    ended.put(pid, std::move(it->second));
    pathDic.erase(it);
}

void ProcCache::clear() {
    std::lock_guard<std::mutex> lk(lock);
    pathDic.clear();
    ended.clear();
}
