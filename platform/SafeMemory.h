#pragma once
// Reading memory that may not be readable, without faulting: the trace report
// walks chains that a crash may have damaged, and chains of other threads that
// change while they are read. The kernel copies the bytes, so an unmapped or
// protected page ends the copy instead of raising a signal. Safe to call from
// a signal handler.

#include <cstddef>

// Copies up to nLength bytes from pSource to pDest; returns how many leading
// bytes were readable (and copied).
size_t CopyReadableMemory(void* pDest, const void* pSource, size_t nLength);

// True when all nLength bytes at pAddress can be read (nLength 0: true).
bool IsMemoryReadable(const void* pAddress, size_t nLength);

// Test hook: copy through a pipe, as when the kernel refuses process_vm_readv
// (false returns to the normal method).
void UseSafeMemoryPipeMethod(bool bPipe);
