// Virtual memory, system information, the ANSI code page and module file names.
//
// Every VirtualAlloc region lies in one low arena below 4 GiB, so that memory handed to the card
// and the pool's chunks have 32-bit addresses.  The arena is reserved once, on first use, as one
// inaccessible mapping from W32_ARENA_BASE up to at most W32_ARENA_LIMIT (AddressSanitizer keeps
// the range above the limit for its shadow).  Regions start on multiples of the allocation
// granularity (64 KiB) and cover whole pages (4 KiB); committing makes pages readable and writable
// and zero, decommitting gives their contents back to the host.  All calls are thread-safe.
#pragma once
#include "platform/win32/w32_types.h"

// Allocation types and page protections.
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_TOP_DOWN 0x00100000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_NOCACHE 0x200u           // a modifier of the others: accepted, no effect here

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487u
#endif
#ifndef ERROR_COMMITMENT_LIMIT
#define ERROR_COMMITMENT_LIMIT 1455u
#endif

#define W32_ARENA_BASE 0x10000000u
#define W32_ARENA_LIMIT 0x7FFF8000u
#define W32_PAGE_SIZE 4096u
#define W32_ALLOC_GRANULARITY 65536u

// Reserves and/or commits.  address null: a new region anywhere in the arena.  MEM_COMMIT alone
// with a null address reserves and commits, as on Windows.  Fails (null + last error) with
// ERROR_INVALID_PARAMETER for bad flags or sizes, ERROR_INVALID_ADDRESS for an address outside a
// reserved region (commit) or inside one (reserve), ERROR_NOT_ENOUGH_MEMORY when the arena is
// full and ERROR_COMMITMENT_LIMIT past the test commit limit.
LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
// MEM_DECOMMIT: the pages of [address, address + size) (size 0: the whole region from address);
// MEM_RELEASE: the whole region, address its base and size 0.
BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type);
// Makes the committed pages of [address, address + size) resident now, in one call, so that their
// first use takes no fault per page.  Fails with ERROR_INVALID_ADDRESS unless every page lies in
// one region and is committed and accessible.  Nothing here pins them: the host may still page
// them out, and there is no VirtualUnlock to pair it with.
BOOL WINAPI VirtualLock(LPVOID address, SIZE_T size);

struct MEMORY_BASIC_INFORMATION {
    LPVOID BaseAddress;       // page of the queried address
    LPVOID AllocationBase;    // region base (null when free)
    DWORD AllocationProtect;
    SIZE_T RegionSize;        // run of pages from BaseAddress with the same state
    DWORD State;              // MEM_COMMIT, MEM_RESERVE or MEM_FREE
    DWORD Protect;
    DWORD Type;               // MEM_PRIVATE or 0 when free
};
typedef MEMORY_BASIC_INFORMATION *PMEMORY_BASIC_INFORMATION;
// Describes the pages at address; 0 for addresses outside the arena.
SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;  // 0: x86
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;        // 586
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO *LPSYSTEM_INFO;
void WINAPI GetSystemInfo(LPSYSTEM_INFO info);

// The ANSI code page: w32_set_acp's value, else the environment variable PLENFOLD_ACP, else 1252.
#define W32_ACP_ENV "PLENFOLD_ACP"
UINT WINAPI GetACP(void);
void w32_set_acp(UINT cp);    // 0: back to the environment or the default

// Module file names.  The library's module is "C:\WINDOWS\SYSTEM32\PFVRA11.DLL", so its folder is
// the machine's system folder; a null module is the running program (its host path).  Returns the
// length copied; when the name does not fit, the first size-1 characters and a NUL, the result
// size and ERROR_INSUFFICIENT_BUFFER.  Unknown modules: 0 and ERROR_MOD_NOT_FOUND.
#define W32_LIBRARY_PATH "C:\\WINDOWS\\SYSTEM32\\PFVRA11.DLL"
HMODULE w32_library_module(void);
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size);

// Memory that the card sees holds 32-bit addresses: the address of p, aborting with a message
// when p lies at or above 4 GiB (a pointer that did not come from the arena).
uint32_t w32_addr32(const void *p);
inline void *w32_ptr32(uint32_t a) { return (void *)(uintptr_t)a; }

// Test hooks: at most limit bytes committed at once (0: no limit); committed bytes now.
void w32_set_commit_limit(SIZE_T limit);
SIZE_T w32_committed_bytes(void);
