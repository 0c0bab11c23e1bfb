/*
 * Works out, during static initialisation, which addresses hold the main executable's read-only
 * segments, and publishes them as a start and a length for IsProgramConstant. The constructor of a
 * file-level object has the loader call ReadMainSegments, which collects the segments, and then
 * checks the result before storing it. When the check fails the length stays 0 and every query
 * answers false.
 */
#include "documents/ProgramConstants.h"

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <link.h>

// Constant-initialised, so initialisers in other files that run earlier read zeros rather than
// garbage.
uintptr_t SProgramConstants::s_uiBegin = 0;
uintptr_t SProgramConstants::s_uiBytes = 0;

namespace
{
struct SSegments
{
    // Starting at the extremes lets min and max work from the first segment; if none is found,
    // begin stays above end and the constructor gives up.
    uintptr_t m_uiReadOnlyBegin = UINTPTR_MAX;
    uintptr_t m_uiReadOnlyEnd = 0;
    uintptr_t m_uiWritableBegin[16] = {};
    uintptr_t m_uiWritableEnd[16] = {};
    int32_t m_iWritableCount = 0;
    bool m_bTooMany = false;
};

int ReadMainSegments(dl_phdr_info* pInfo, size_t, void* pData)
{
    TRACE_FRAME("PC::RMS");
    auto& segments = *static_cast<SSegments*>(pData);
    for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)& header = pInfo->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        // Segment addresses are relative to where the loader placed the program, hence the added
        // base.
        const uintptr_t uiBegin = pInfo->dlpi_addr + header.p_vaddr;
        const uintptr_t uiEnd = uiBegin + header.p_memsz;
        if ((header.p_flags & PF_W) == 0)
        {
            segments.m_uiReadOnlyBegin = std::min(segments.m_uiReadOnlyBegin, uiBegin);
            // Only the part backed by the file counts here, while a writable segment is taken at
            // its full memory size, zero-filled tail included.
            segments.m_uiReadOnlyEnd = std::max(segments.m_uiReadOnlyEnd, uiBegin + header.p_filesz);
        }
        else if (segments.m_iWritableCount < 16)
        {
            segments.m_uiWritableBegin[segments.m_iWritableCount] = uiBegin;
            segments.m_uiWritableEnd[segments.m_iWritableCount] = uiEnd;
            ++segments.m_iWritableCount;
        }
        else
        {
            // A writable segment that is not recorded could not be checked for overlap, so the
            // whole span is given up.
            segments.m_bTooMany = true;
        }
    }
    // The first object reported is the main executable; shared libraries can
    // be unloaded and are left out.
    return 1;
}

struct SFindProgramConstants
{
    SFindProgramConstants()
    {
        TRACE_FRAME("PC::FPC");
        SSegments segments;
        dl_iterate_phdr(ReadMainSegments, &segments);
        if (segments.m_bTooMany || segments.m_uiReadOnlyBegin >= segments.m_uiReadOnlyEnd)
            return;
        for (int32_t i = 0; i < segments.m_iWritableCount; ++i)
        {
            // Ends are exclusive: for a span of 0x1000 to 0x5000, a writable segment starting at
            // 0x5000 is fine, one at 0x3000 to 0x4000 rejects the span.
            if (segments.m_uiWritableBegin[i] < segments.m_uiReadOnlyEnd &&
                segments.m_uiWritableEnd[i] > segments.m_uiReadOnlyBegin)
                return;
        }
        SProgramConstants::s_uiBegin = segments.m_uiReadOnlyBegin;
        SProgramConstants::s_uiBytes = segments.m_uiReadOnlyEnd - segments.m_uiReadOnlyBegin;
    }
};

const SFindProgramConstants g_FindProgramConstants;
}
