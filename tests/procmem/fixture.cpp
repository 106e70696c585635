// A process with known memory for the memory-page tests. It maps
//   - "text": one page holding known ASCII, UTF-16LE (even and odd aligned), CJK and GB2312 strings;
//   - "large": 5 GiB reserved without access (a region above 4 GiB that cannot be read);
//   - "sparse": 1 GiB of untouched anonymous memory with one marker near its end;
// prints "<name> <address> <size>" for each, then "ready", and waits until its standard input closes. With
// the argument "--text-only" it maps the text page alone.
//
// The markers are stored scrambled, so that the only copies of them in this process are the mapped ones.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint8_t kKey = 0x5A;

// Writes the scrambled bytes unscrambled at `to`, one by one.
void put(uint8_t* to, const uint8_t* scrambled, size_t n) {
    for (size_t i = 0; i < n; ++i)
        reinterpret_cast<volatile uint8_t*>(to)[i] = uint8_t(scrambled[i] ^ kKey);
}

// ASCII text as little-endian UTF-16 units.
void putUtf16(uint8_t* to, const uint8_t* scrambled, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        reinterpret_cast<volatile uint8_t*>(to)[2 * i] = uint8_t(scrambled[i] ^ kKey);
        reinterpret_cast<volatile uint8_t*>(to)[2 * i + 1] = 0;
    }
}

void putUnits(uint8_t* to, const uint16_t* units, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        to[2 * i] = uint8_t(units[i]);
        to[2 * i + 1] = uint8_t(units[i] >> 8);
    }
}

// A readable and writable mapping of `size` bytes between two pages without access, so that the kernel
// cannot merge it with a neighbour: it is a region of its own.
void* guarded(size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<uint8_t*>(
        mmap(nullptr, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base == MAP_FAILED || mprotect(base + page, size, PROT_READ | PROT_WRITE) != 0)
        return nullptr;
    return base + page;
}

} // namespace

int main(int argc, char** argv) {
    const bool textOnly = argc > 1 && std::strcmp(argv[1], "--text-only") == 0;
    // "BLACK-JADE-1024", "BLACK-JADE-LAKE", "HIDDEN-1024", "ADD-ALIGN", "  BAD-CAFE  \t\n", "AB\x01" "CD"
    // (each byte xor 0x5A).
    const uint8_t jade[] = {0x18, 0x16, 0x1b, 0x19, 0x11, 0x77, 0x10, 0x1b,
                            0x1e, 0x1f, 0x77, 0x6b, 0x6a, 0x68, 0x6e};
    const uint8_t jadeEnd[] = {0x18, 0x16, 0x1b, 0x19, 0x11, 0x77, 0x10, 0x1b,
                               0x1e, 0x1f, 0x77, 0x16, 0x1b, 0x11, 0x1f};
    const uint8_t hidden[] = {0x12, 0x13, 0x1e, 0x1e, 0x1f, 0x14, 0x77, 0x6b, 0x6a, 0x68, 0x6e};
    const uint8_t align[] = {0x1b, 0x1e, 0x1e, 0x77, 0x1b, 0x16, 0x13, 0x1d, 0x14};
    const uint8_t padded[] = {0x7a, 0x7a, 0x18, 0x1b, 0x1e, 0x77, 0x19,
                              0x1b, 0x1c, 0x1f, 0x7a, 0x7a, 0x53, 0x50};
    const uint8_t control[] = {0x1b, 0x18, 0x5b, 0x19, 0x1e};
    // 内存字符串 as UTF-16 units, and 内存 in GB2312.
    const uint16_t cjk[] = {0x5185, 0x5B58, 0x5B57, 0x7B26, 0x4E32};
    const uint8_t gb2312[] = {0xC4, 0xDA, 0xB4, 0xE6};

    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t largeSize = size_t(5) << 30, sparseSize = size_t(1) << 30;
    auto* text = static_cast<uint8_t*>(guarded(page));
    if (!text)
        return 2;

    put(text + 0x10, jade, sizeof jade);
    put(text + 0x40, padded, sizeof padded);
    put(text + 0x60, control, sizeof control);
    putUtf16(text + 0x80, hidden, sizeof hidden);
    putUtf16(text + 0xC1, align, sizeof align);
    putUnits(text + 0x100, cjk, sizeof cjk / sizeof cjk[0]);
    std::memcpy(text + 0x140, gb2312, sizeof gb2312);
    if (textOnly) {
        std::printf("text %llx %zx\nready\n",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(text)), page);
    } else {
        void* large = mmap(nullptr, largeSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        auto* sparse = static_cast<uint8_t*>(guarded(sparseSize));
        if (large == MAP_FAILED || !sparse)
            return 2;
        put(sparse + sparseSize - 64, jadeEnd, sizeof jadeEnd);
        std::printf("text %llx %zx\nlarge %llx %zx\nsparse %llx %zx\nready\n",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(text)), page,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(large)), largeSize,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(sparse)), sparseSize);
    }
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
