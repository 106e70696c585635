#pragma once
// Maps a pid to the path of its executable: filled from process starts and, on a miss, from the
// diagnostics library. A process's entry goes when it ends, but is kept aside for records of it that
// come after its end (a file event is read a moment after it happened): those of a pid that nothing
// runs under any more, or whose process is ending or not yet waited for (it has let go of its
// program), name the program that ended last under it. Emptied when monitoring pauses,
// because exits are not seen while paused and a pid reused meanwhile must never be given the path of
// the program that had it before.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/LastKnown.h"

class ProcCache {
  public:
    static ProcCache& shared();

    std::optional<std::string> path(int32_t pid);
    void set(int32_t pid, const std::string& path);
    void remove(int32_t pid);
    void clear();
    // The cached entry alone, without falling back to the library.
    std::optional<std::string> cached(int32_t pid) const;

  private:
    mutable std::mutex lock;
    std::map<int32_t, std::string> pathDic;
    kern::LastKnown<int32_t, std::string> ended{4096};
};
