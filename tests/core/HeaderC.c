/* The library's header compiled as C: its layout checks hold there too. */
#include "ulumex.h"

size_t ulumexRecordSizesFromC(void) {
    return sizeof(ip_addr) + sizeof(ulumex_proc_info) + sizeof(ulumex_thrd_info) + sizeof(ulumex_fd_info) +
           sizeof(ulumex_mmblock_info) + sizeof(ulumex_sockfd_info);
}
