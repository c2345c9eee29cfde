// The transfer buffer's memory: VirtualAlloc and its decommit.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

static const uintptr_t HUGE_PAGE_SIZE = 0x200000;

// A direct transfer pins its buffer page by page and hands the device one
// segment per physically contiguous piece: from 4 KiB pages a 60 MiB
// transfer is cut into many small requests, from 2 MiB pages it goes out
// in requests as large as the device takes.  So the region starts on a
// 2 MiB boundary and the kernel is asked for huge pages; that is a hint,
// and a refusal changes nothing but the speed.
static void *map_on_huge_page_boundary(size_t size)
{
    size_t padded = size + HUGE_PAGE_SIZE;
    void *mapped = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return MAP_FAILED;
    uintptr_t raw = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t start = (raw + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t end = (start + size + page - 1) & ~(page - 1);
    if (start > raw)
        munmap(mapped, start - raw);
    if (raw + padded > end)
        munmap(reinterpret_cast<void *>(end), raw + padded - end);
    void *address = reinterpret_cast<void *>(start);
    madvise(address, size, MADV_HUGEPAGE);
    return address;
}

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    if (lpAddress != nullptr || dwSize == 0 || flProtect != PAGE_READWRITE || (flAllocationType & MEM_COMMIT) == 0) {
        fail_with(EINVAL);
        return nullptr;
    }
    void *address = map_on_huge_page_boundary(dwSize);
    if (address == MAP_FAILED) {
        fail_with_errno();
        return nullptr;
    }
    return address;
}

// A fresh inaccessible mapping in place: the pages go back to the system
// and the range stays reserved until the process ends.
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    if (lpAddress == nullptr || dwSize == 0 || dwFreeType != MEM_DECOMMIT) {
        fail_with(EINVAL);
        return FALSE;
    }
    void *replaced =
        mmap(lpAddress, dwSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (replaced == MAP_FAILED) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}
