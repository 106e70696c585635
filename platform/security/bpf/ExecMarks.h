#pragma once
// Shared by the exec-marking program and its reader: the number of slots (a power of two).

#define TVX_EXEC_SLOTS 65536
