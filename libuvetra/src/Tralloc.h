#pragma once
// Allocation wrappers: every block that the library hands between its units goes through them.

#include <cstddef>

void* tralloc_malloc(size_t size);
void* tralloc_calloc(size_t size);
void tralloc_free(void* ptr);
char* tralloc_strdup(const char* text);
// A NUL-terminated copy of the first len bytes of text.
char* tralloc_strndup(const char* text, size_t len);

// The path of this process's executable in a new 4096-byte block, cut to 4095 bytes; null when it
// cannot be read. The length is stored when asked for.
char* get_procpath_alloc(size_t* len);
