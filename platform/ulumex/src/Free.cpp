/*
 * Gives a block back to the C heap; null does nothing.
 */
#include "UlumexInternal.h"

#include "ulumex.h"

extern "C" ULUMEX_EXPORT void ulumex_free(void* ptr) {
    std::free(ptr);
}
