#include "platform/SafeMemory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
constexpr size_t PAGE_PIECE = 4096;
constexpr int MAX_PIECES = 16;

// Cleared when the kernel refuses process_vm_readv (a sandbox without it);
// the pipe method then takes over.
std::atomic<bool> g_bProcessReadWorks{true};

// Size of the piece at pSource that stays within one 4 KiB page.
size_t PieceAt(uintptr_t uiSource, size_t nLeft)
{
    size_t nToPageEnd = PAGE_PIECE - (uiSource & (PAGE_PIECE - 1));
    return nLeft < nToPageEnd ? nLeft : nToPageEnd;
}

// process_vm_readv never splits one remote piece: one piece per page tells
// exactly how far the readable part goes.
bool CopyByProcessRead(void* pDest, const void* pSource, size_t nLength, size_t* pnCopied)
{
    size_t nDone = 0;
    while (nDone < nLength)
    {
        iovec aRemote[MAX_PIECES];
        int iPieces = 0;
        size_t nBatch = 0;
        while (iPieces < MAX_PIECES && nDone + nBatch < nLength)
        {
            uintptr_t uiAt = reinterpret_cast<uintptr_t>(pSource) + nDone + nBatch;
            size_t nPiece = PieceAt(uiAt, nLength - nDone - nBatch);
            aRemote[iPieces].iov_base = reinterpret_cast<void*>(uiAt);
            aRemote[iPieces].iov_len = nPiece;
            ++iPieces;
            nBatch += nPiece;
        }
        iovec local{static_cast<char*>(pDest) + nDone, nBatch};
        ssize_t nRead = process_vm_readv(getpid(), &local, 1, aRemote, iPieces, 0);
        if (nRead < 0)
        {
            if (errno == EFAULT)
                break;  // the first page is not readable
            if (nDone == 0 && (errno == ENOSYS || errno == EPERM))
                return false;
            break;
        }
        nDone += static_cast<size_t>(nRead);
        if (static_cast<size_t>(nRead) < nBatch)
            break;
    }
    *pnCopied = nDone;
    return true;
}

// The kernel refuses to write unreadable user memory into a pipe (EFAULT).
size_t CopyByPipe(void* pDest, const void* pSource, size_t nLength)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 0;
    size_t nDone = 0;
    while (nDone < nLength)
    {
        const char* pAt = static_cast<const char*>(pSource) + nDone;
        size_t nPiece = PieceAt(reinterpret_cast<uintptr_t>(pAt), nLength - nDone);
        ssize_t nWritten = write(aiPipe[1], pAt, nPiece);
        if (nWritten <= 0)
            break;
        ssize_t nRead = read(aiPipe[0], static_cast<char*>(pDest) + nDone, static_cast<size_t>(nWritten));
        if (nRead != nWritten)
            break;
        nDone += static_cast<size_t>(nRead);
        if (static_cast<size_t>(nWritten) < nPiece)
            break;
    }
    close(aiPipe[0]);
    close(aiPipe[1]);
    return nDone;
}
}

size_t CopyReadableMemory(void* pDest, const void* pSource, size_t nLength)
{
    if (nLength == 0 || pSource == nullptr)
        return 0;
    int iSavedErrno = errno;  // callers in signal handlers must not see errno change
    size_t nCopied = 0;
    if (!(g_bProcessReadWorks.load(std::memory_order_relaxed) && CopyByProcessRead(pDest, pSource, nLength, &nCopied)))
    {
        g_bProcessReadWorks.store(false, std::memory_order_relaxed);
        nCopied = CopyByPipe(pDest, pSource, nLength);
    }
    errno = iSavedErrno;
    return nCopied;
}

bool IsMemoryReadable(const void* pAddress, size_t nLength)
{
    if (nLength == 0)
        return true;
    uintptr_t uiAt = reinterpret_cast<uintptr_t>(pAddress);
    if (uiAt + (nLength - 1) < uiAt)
        return false;  // wraps around the address space
    // Readability is a property of pages: one byte of every page touched.
    uintptr_t uiLast = uiAt + (nLength - 1);
    for (;;)
    {
        char cByte;
        if (CopyReadableMemory(&cByte, reinterpret_cast<const void*>(uiAt), 1) != 1)
            return false;
        uintptr_t uiPageLast = uiAt | (PAGE_PIECE - 1);
        if (uiPageLast >= uiLast)
            break;
        uiAt = uiPageLast + 1;
    }
    return true;
}

void UseSafeMemoryPipeMethod(bool bPipe)
{
    g_bProcessReadWorks.store(!bPipe, std::memory_order_relaxed);
}
