/*
 * Answers which mount a path lies on, and turns device numbers into one 32-bit form. load reads a
 * mountinfo text and hands it to parse, whose list mountOf then searches, so load has to succeed
 * before mountOf can find anything. Devices from stat and from the parsed text end up packed
 * alike, so that they can be compared directly.
 */
#include "LinuxMounts.h"

#include "kernel/ProcFs.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <sys/sysmacros.h>

namespace {

// Mount points escape blanks, tabs, newlines and backslashes as octal.
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash, or it is copied as it stands. "\040"
        // gives 4 * 8 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

} // namespace

bool LinuxMounts::isLocalFilesystem(const std::string& type) {
    static const std::set<std::string> kTypes = {"ext2", "ext3",  "ext4",    "xfs",    "btrfs",
                                                 "f2fs", "tmpfs", "vfat",    "exfat",  "ntfs3",
                                                 "zfs",  "jfs",   "overlay", "fuseblk"};
    return kTypes.count(type) != 0;
}

uint32_t LinuxMounts::kernelDevice(uint64_t statDevice) {
    // Same packing as in parse: major 8, minor 1 becomes 8 << 20 | 1 = 8388609.
    return (static_cast<uint32_t>(major(statDevice)) << 20) | static_cast<uint32_t>(minor(statDevice));
}

std::vector<LinuxMounts::Mount> LinuxMounts::parse(const std::string& text) {
    // id parent major:minor root point options [optional fields] - type source options
    std::vector<Mount> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devText, root, point, field;
        if (!(fields >> id >> parent >> devText >> root >> point))
            continue;
        // The number of optional fields varies and may be zero, so the type is found by the lone
        // "-" before it. A line that ends without one is dropped below.
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (field != "-" || !(fields >> type))
            continue;
        unsigned maj = 0, min = 0;
        if (std::sscanf(devText.c_str(), "%u:%u", &maj, &min) != 2)
            continue;
        // Unescaping waits until the line is split, since a restored blank would break the field
        // in two.
        out.push_back(Mount{(maj << 20) | min, unescape(point), type});
    }
    return out;
}

bool LinuxMounts::load(const std::string& mountinfo) {
    std::string text;
    // A failed read leaves the earlier list in place.
    if (!kern::procfs::readFile(mountinfo, text))
        return false;
    mounts_ = parse(text);
    return true;
}

// The result points into mounts_, so it must not be kept across another load. It is null when no
// mount covers the path.
const LinuxMounts::Mount* LinuxMounts::mountOf(const std::string& path) const {
    const Mount* best = nullptr;
    for (const Mount& m : mounts_) {
        const std::string& p = m.point;
        // The prefix has to end at a path component: "/home" covers "/home/a" but not "/homework".
        bool covers = p == "/" || (path.compare(0, p.size(), p) == 0 && (path.size() == p.size() || path[p.size()] == '/'));
        // Later mounts on the same point hide earlier ones.
        if (covers && (!best || p.size() >= best->point.size()))
            best = &m;
    }
    return best;
}
