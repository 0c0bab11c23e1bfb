/*
 * Thin wrappers over Linux and glibc calls that hold no state of their own, so their order does
 * not matter, except that the two process-wide settings at the end count only from the moment they
 * are made. Failures come back as return values: null, false, or a fallback number. Where there is
 * a piError, it receives the errno value and may be null.
 */
#include "platform/SystemInfo.h"

#include "platform/Clock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

const char* PlatformGetErrorDescription(int iError)
{
    // The C library has a text for 0 too ("Success"), so without this test a caller could not tell
    // "no error" by the null.
    if (iError == 0)
        return nullptr;
    return strerrordesc_np(iError);
}

bool PlatformGetRandomBytes(void* pBuffer, size_t uiCount, int* piError)
{
    size_t uiDone = 0;
    while (uiDone < uiCount)
    {
        // The kernel may deliver fewer bytes than asked, so each round asks for the rest behind
        // what is already there. A signal (EINTR) just leads to another round.
        ssize_t iGot = getrandom(static_cast<char*>(pBuffer) + uiDone, uiCount - uiDone, 0);
        if (iGot > 0)
            uiDone += static_cast<size_t>(iGot);
        else if (iGot < 0 && errno != EINTR)
        {
            if (piError)
                *piError = errno;
            return false;
        }
    }
    return true;
}

bool PlatformGetOSVersion(SPlatformOSVersion* pVersion)
{
    utsname names{};
    if (uname(&names) != 0)
        return false;
    pVersion->m_strName = names.sysname;
    pVersion->m_strRelease = names.release;
    pVersion->m_strMachine = names.machine;
    return true;
}

int PlatformGetProcessorCount()
{
    long lCount = sysconf(_SC_NPROCESSORS_ONLN);
    return lCount > 0 ? static_cast<int>(lCount) : 1;
}

uint64_t PlatformGetTotalPhysicalMemory()
{
    long lPages = sysconf(_SC_PHYS_PAGES);
    long lPageSize = sysconf(_SC_PAGESIZE);
    if (lPages <= 0 || lPageSize <= 0)
        return 0;
    return static_cast<uint64_t>(lPages) * static_cast<uint64_t>(lPageSize);
}

void PlatformSleepMilliseconds(uint32_t uiMilliseconds)
{
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep stores
    // the unslept time in the same variable, so the loop continues with the rest and does not
    // start over.
    timespec remaining{static_cast<time_t>(uiMilliseconds / 1000), static_cast<long>(uiMilliseconds % 1000) * 1000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

void PlatformYield()
{
    sched_yield();
}

bool PlatformSetSystemTime(uint64_t ullFileTime, int* piError)
{
    uint64_t ullUnixEpoch = static_cast<uint64_t>(FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_UNITS_PER_SECOND;
    if (ullFileTime < ullUnixEpoch)
    {
        if (piError)
            *piError = EINVAL;
        return false;
    }
    // FILETIME counts steps of 100 ns. 15000000 steps after the Unix epoch give 1 s and a
    // remainder of 5000000, times 100 = 500000000 ns.
    uint64_t ullSince1970 = ullFileTime - ullUnixEpoch;
    timespec ts{static_cast<time_t>(ullSince1970 / FILETIME_UNITS_PER_SECOND),
                static_cast<long>(ullSince1970 % FILETIME_UNITS_PER_SECOND) * 100};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
    {
        if (piError)
            *piError = errno;
        return false;
    }
    return true;
}

void PlatformIgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}

bool PlatformKeepLargeBuffersMapped()
{
    return mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
}
