// OCUtil's texts: text from C memory (UTF-8 and UTF-16), the kind of a file mode, and addresses.

#include "OCUtil.h"

#include "foundation/Utf8.h"
#include "kernel/Translate.h"

#include <arpa/inet.h>

#include <cstring>

// Null and invalid UTF-8 both give an empty optional, while "" gives a present, empty string. The
// text must end in a zero byte, since its length is found by strlen.
std::optional<std::string> OCUtil::String(const char* cString) {
    if (!cString)
        return std::nullopt;
    size_t n = std::strlen(cString);
    if (!ns::isValidUtf8(std::string_view(cString, n)))
        return std::nullopt;
    return std::string(cString, n);
}

// The length counts 16-bit units, not bytes, and a zero unit does not end the text. Null gives an
// empty string.
std::string OCUtil::String(const uint16_t* units, size_t length) {
    std::string out;
    if (!units)
        return out;
    for (size_t i = 0; i < length; ++i) {
        uint32_t u = units[i];
        // A high surrogate counts only with a low one right after it; the test of i + 1 comes
        // first so that the last unit never leads to a read past the end.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            ns::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // The low half is used up too; without this step it would follow as a lone surrogate.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            ns::appendUtf8(out, 0xFFFD); // a lone surrogate
        } else {
            ns::appendUtf8(out, u);
        }
    }
    return out;
}

std::string OCUtil::descriptionForSt_mode(uint16_t mode) {
    // The mask leaves only the type bits, so permissions don't affect the text.
    switch (mode & kern::mode::IFMT) {
    case kern::mode::IFREG:
        return "file";
    case kern::mode::IFLNK:
        return "link";
    case kern::mode::IFSOCK:
        return "socket";
    case kern::mode::IFWHT:
        return "OBSOLETE";
    case kern::mode::IFIFO:
        return "fifo";
    case kern::mode::IFCHR:
        return "char";
    case kern::mode::IFDIR:
        return "directory";
    case kern::mode::IFBLK:
        return "block";
    default:
        return "";
    }
}

// The family comes in the numbering of kern::af and is translated for inet_ntop, which reads 4 or
// 16 bytes in network order from the address. An unknown family or a null address gives an empty
// string.
std::string OCUtil::ipAddress(const void* address, int32_t family) {
    auto linuxFamily = kern::addressFamilyToLinux(family);
    if (!address || !linuxFamily)
        return std::string();
    // Eight groups of four hex digits with seven colons make 39 characters, plus the terminator.
    char buf[40] = {0};
    if (!::inet_ntop(*linuxFamily, address, buf, sizeof buf))
        return std::string();
    return buf;
}

std::string ipAddrText(const ip_addr& a) {
    // Type 1 is read as IPv6 and bracketed, as in "[::1]"; every other type is read as IPv4.
    if (a.type == 1)
        return "[" + OCUtil::ipAddress(a.u.ipv6.addr, kern::af::INET6) + "]";
    return OCUtil::ipAddress(a.u.ipv4, kern::af::INET);
}
