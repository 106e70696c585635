#pragma once
// System queries as stateless class methods: the device registry and loaded modules,
// the user's login items, text from C memory, per-process kernel records, hardware
// values, ending and signalling processes, a trial of the event sources, conversion of
// the fixed-size records to data and back, remote memory reads and byte search.
// Every query answers a neutral value on failure.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "kernel/KernelRecords.h"
#include "ulumex.h"

#if __has_include("qxk_uvetra_moninfo.h") && __has_include("uvetra.h")
#include "qxk_uvetra_moninfo.h"
#define OCUTIL_HAS_QXK_UVETRA_MONINFO 1
#endif

class OCUtil {
  public:
    // Device registry (entries and objects are registry handles; the plane is "IOService").
    static std::string IORegistryEntryGetNameInPlane(uint32_t entry, const char* plane);
    static std::string IOObjectGetClasses(uint32_t object);
    static std::vector<std::string> IOObjectClassInherit(const std::string& className);
    static bool isInherit(uint32_t object, const std::string& className);
    static std::string BundleIdentifierForEntry(uint32_t entry);
    static ns::Value::Dict properties(uint32_t entry);
    static uint32_t busyState(uint32_t entry);
    static bool matched(uint32_t entry);
    // Each handle carries one reference for the caller.
    static std::vector<uint32_t> children(uint32_t entry, const char* plane);
    static ns::Value::Array kextInfoArray();

    // Login items of the current user: the XDG autostart entries of its config folder and of
    // /etc/xdg/autostart (under the settings' launchd root); an entry of the user's folder takes
    // the place of the system's one of the same name, and a system entry that the user hid
    // (Hidden=true in the user's folder) is no item. Besides "GetID", "DisplayName" (the
    // entry's Name=, else its program's name) and "url" (its program, when it exists): the
    // entry's file under "DesktopFile", and "Disabled" for an entry that is hidden or not
    // shown on the current desktop (OnlyShowIn=, NotShowIn=).
    static ns::Value::Array getLoginItems();
    // Removes the login item of one entry file (its "DesktopFile"): the user's own file goes; a
    // system entry is hidden for the user by a file of the same name with Hidden=true in the
    // user's folder. YES when the item is gone.
    static bool deleteAppFromLoginItem(const std::string& path);

    // Text from C memory: none when the bytes are not valid UTF-8.
    static std::optional<std::string> String(const char* cString);
    static std::string String(const uint16_t* units, size_t length);

    // Kernel records of one process; cleared records on failure.
    static kern::proc_taskinfo procTaskinfo(int32_t pid);
    static kern::proc_bsdinfo proc_bsdinfo(int32_t pid);
    // The boot time (microseconds since 1970) that proc_bsdinfo builds start times on now; 0 when unknown.
    static uint64_t startTimeBaseMicros();
    static kern::rusage_info_v4 rusage_info_v4(int32_t pid);

    static std::string descriptionForSt_mode(uint16_t mode);
    static int64_t hw_memorySize();
    static int32_t hw_ncpu();
    // The app installs the appearance query; without one the answer is NO.
    static bool isDarkMode();
    static void setDarkModeProvider(std::function<bool()> provider);

    // 0 on success, else an error number; pid <= 0 is refused.
    static int32_t proc_terminate(int32_t pid);
    // kill with our signal number; NO for pid <= 0.
    static bool kill(int32_t pid, int32_t signal);
    // Trial open of the event sources: 0 when monitoring is allowed, 4 when permission is
    // missing, 5 without root, 2 on another failure.
    static int32_t tryNewEsClient();

    // Records to data of their exact size, and back (only from data of exactly that size).
    // The four text pointers of a process record are zeroed in its data.
    static ns::Bytes dataWithUlumex_proc_info(const ulumex_proc_info* info);
    static std::optional<ulumex_proc_info> ulumex_proc_infoFromData(const ns::Bytes& data);
    static ns::Bytes dataWithUlumex_thrd_info(const ulumex_thrd_info* info);
    static std::optional<ulumex_thrd_info> ulumex_thrd_infoFromData(const ns::Bytes& data);
    static ns::Bytes dataWithUlumex_fd_info(const ulumex_fd_info* info);
    static std::optional<ulumex_fd_info> ulumex_fd_infoFromData(const ns::Bytes& data);
    static ns::Bytes dataWithUlumex_mmblock_info(const ulumex_mmblock_info* info);
    static std::optional<ulumex_mmblock_info> ulumex_mmblock_infoFromData(const ns::Bytes& data);
    static ns::Bytes dataWithUlumex_sockfd_info(const ulumex_sockfd_info* info);
#ifdef OCUTIL_HAS_QXK_UVETRA_MONINFO
    static ns::Bytes dataWithQxk_uvetra_moninfo(const qxk_uvetra_moninfo* info);
    // The process path of a decoded record is always NUL-terminated.
    static std::optional<qxk_uvetra_moninfo> qxk_uvetra_moninfoFromData(const ns::Bytes& data);
#endif

    // Largest span that one memory read hands out.
    static constexpr uint32_t kMaxMemoryRead = 256u << 20;
    // `size` bytes of another process's memory; none when the read fails or the span is
    // larger than kMaxMemoryRead.
    static std::optional<ns::Bytes> memDataForPid(int32_t pid, uint64_t address, uint32_t size);

    // The regions of a process as a walk of ulumex_info_mmblock gives them: from address 0, each next call
    // where the last region ended, every record cleared before its call. The walk ends at a negative result,
    // at a region of size 0, and where it would not advance (an end that wraps past the top of the address
    // space). `source` stands for ulumex_info_mmblock (tests hand in their own); without one, the library
    // gives the same records in one pass over the process's map (ulumex_visit_mmblocks).
    using MmblockSource = std::function<int32_t(int32_t pid, uint64_t address, ulumex_mmblock_info* info)>;
    static std::vector<ulumex_mmblock_info> walkMmblocks(int32_t pid, const MmblockSource& source = {});
    // The same walk, handing each record to `visit` as it comes (the record lives for the call only) instead
    // of collecting them: a process of many regions gives megabytes of records.
    static void forEachMmblock(int32_t pid, const MmblockSource& source,
                               const std::function<void(const ulumex_mmblock_info&)>& visit);

    static bool FindBytes(const void* pattern, uint64_t patternLength, const void* data, uint64_t dataLength);
    static bool findata(const ns::Bytes& pattern, const ns::Bytes& data);

    // inet_ntop with our family numbers (2 IPv4, 30 IPv6); "" when it cannot be formatted.
    static std::string ipAddress(const void* address, int32_t family);
};

// The display form of an address: "[v6]" for type 1, the dotted IPv4 text otherwise.
std::string ipAddrText(const ip_addr& address);
