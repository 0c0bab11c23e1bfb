#pragma once
// System facts and services the server asks of the operating system: error
// texts, random bytes from the kernel, version, processors, memory, sleeping
// and setting the clock.

#include <cstddef>
#include <cstdint>
#include <string>

// The system's description of an errno value; null when it has none.
const char* PlatformGetErrorDescription(int iError);

// Fills the buffer from the kernel's cryptographic random source; false (with
// an errno value) only when the kernel cannot give it.
bool PlatformGetRandomBytes(void* pBuffer, size_t uiCount, int* piError);

struct SPlatformOSVersion
{
    std::string m_strName;     // "Linux"
    std::string m_strRelease;  // kernel release
    std::string m_strMachine;  // hardware name, "x86_64"
};
bool PlatformGetOSVersion(SPlatformOSVersion* pVersion);

// Logical processors online; at least 1.
int PlatformGetProcessorCount();
// Bytes of physical memory; 0 when unknown.
uint64_t PlatformGetTotalPhysicalMemory();

// Sleeps the whole time even when signals interrupt it.
void PlatformSleepMilliseconds(uint32_t uiMilliseconds);
// Gives up the rest of the time slice.
void PlatformYield();

// Sets the system clock (needs the right to do so) to a FILETIME value.
bool PlatformSetSystemTime(uint64_t ullFileTime, int* piError);

// Writes to a closed socket report an error instead of ending the process.
void PlatformIgnoreBrokenPipe();

// Each link's stream reader takes a 128 KiB buffer. The allocator would
// otherwise raise its threshold for mapping large blocks after the first one
// is freed and place later buffers in already-touched heap, so every idle
// link would hold its whole buffer resident. Fixing the threshold at that
// size keeps such buffers in their own mappings, touched only as used.
bool PlatformKeepLargeBuffersMapped();
