/*
 * Wraps the C allocator and builds text copies and the executable's path on it; the blocks are
 * returned through tralloc_free.
 */
#include "Tralloc.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

void* tralloc_malloc(size_t size) {
    return std::malloc(size);
}

void* tralloc_calloc(size_t size) {
    return std::calloc(1, size);
}

void tralloc_free(void* ptr) {
    std::free(ptr);
}

char* tralloc_strdup(const char* text) {
    if (!text)
        return nullptr;
    return tralloc_strndup(text, std::strlen(text));
}

char* tralloc_strndup(const char* text, size_t len) {
    char* copy = static_cast<char*>(tralloc_malloc(len + 1));
    if (!copy)
        return nullptr;
    // With a length of 0 the text may be null; the result is an empty string.
    if (len)
        std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

char* get_procpath_alloc(size_t* len) {
    constexpr size_t size = 4096;
    char* path = static_cast<char*>(tralloc_malloc(size));
    if (!path)
        return nullptr;
    ssize_t n = readlink("/proc/self/exe", path, size);
    if (n <= 0) {
        tralloc_free(path);
        return nullptr;
    }
    // readlink adds no terminator and may fill all 4096 bytes; the last one then gives way to the
    // NUL.
    size_t used = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    path[used] = '\0';
    if (len)
        *len = used;
    return path;
}
