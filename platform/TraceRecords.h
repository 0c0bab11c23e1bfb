#pragma once
// Records of the per-thread trace chain. The crash layer walks them from other
// threads when it writes a report, so their layout is fixed.

#include <cstddef>
#include <cstdint>

struct SWatchedVariable;
struct STraceFrameHolder;

struct STraceFrame
{
    const char* m_szTag;               // "ME::Lock"; may be null
    SWatchedVariable* m_pFirstVariable;
    SWatchedVariable* m_pLastVariable;
    STraceFrame* m_pParent;            // the caller's frame
    STraceFrame* m_pChild;             // the frame pushed on top of this one

    // The caller stores the frame in the head slot afterwards.
    static void Push(STraceFrame* pFrame, const char* szTag, STraceFrame* pCurrent) noexcept
    {
        pFrame->m_szTag = szTag;
        pFrame->m_pFirstVariable = nullptr;
        pFrame->m_pLastVariable = nullptr;
        pFrame->m_pChild = nullptr;
        pFrame->m_pParent = pCurrent;
        if (pCurrent)
            pCurrent->m_pChild = pFrame;
    }

    static STraceFrame* Unlink(STraceFrame* pFrame) noexcept
    {
        if (pFrame->m_pParent)
            pFrame->m_pParent->m_pChild = nullptr;
        return pFrame->m_pParent;
    }

    // Serves the normal exit and the unwinding path alike; a second Pop does nothing.
    static void Pop(STraceFrameHolder* pHolder) noexcept;

    static void AddWatchedVariable(STraceFrame* pFrame, SWatchedVariable* pVariable) noexcept;
};

struct SWatchedVariable
{
    const char* m_szName;
    const void* m_pAddress;
    int32_t m_iType;
    int32_t m_iReserved;
    SWatchedVariable* m_pNext;

    SWatchedVariable(const char* szName, const void* pAddress, int32_t iType) noexcept
        : m_szName(szName), m_pAddress(pAddress), m_iType(iType), m_iReserved(0), m_pNext(nullptr)
    {
    }
};

// A frame as a function keeps it on its stack: the record and the address of
// the thread's head slot, null once popped.
struct STraceFrameHolder
{
    STraceFrame m_Frame;
    STraceFrame** m_ppHeadSlot;
};

inline void STraceFrame::Pop(STraceFrameHolder* pHolder) noexcept
{
    if (pHolder->m_ppHeadSlot)
    {
        *pHolder->m_ppHeadSlot = pHolder->m_Frame.m_pParent;
        Unlink(&pHolder->m_Frame);
        pHolder->m_ppHeadSlot = nullptr;
    }
}

inline void STraceFrame::AddWatchedVariable(STraceFrame* pFrame, SWatchedVariable* pVariable) noexcept
{
    if (pFrame->m_pLastVariable)
        pFrame->m_pLastVariable->m_pNext = pVariable;
    else
        pFrame->m_pFirstVariable = pVariable;
    pFrame->m_pLastVariable = pVariable;
}

static_assert(sizeof(void*) == 8, "the trace records are laid out for 64-bit pointers");
static_assert(sizeof(STraceFrame) == 40 && alignof(STraceFrame) == 8);
static_assert(offsetof(STraceFrame, m_szTag) == 0 && offsetof(STraceFrame, m_pFirstVariable) == 8 &&
              offsetof(STraceFrame, m_pLastVariable) == 16 && offsetof(STraceFrame, m_pParent) == 24 &&
              offsetof(STraceFrame, m_pChild) == 32);
static_assert(sizeof(SWatchedVariable) == 32);
static_assert(offsetof(STraceFrameHolder, m_ppHeadSlot) == 40);
static_assert(offsetof(SWatchedVariable, m_szName) == 0 && offsetof(SWatchedVariable, m_pAddress) == 8 &&
              offsetof(SWatchedVariable, m_iType) == 16 && offsetof(SWatchedVariable, m_pNext) == 24);

// Type codes of watched variables: how the renderer reads the value.
enum ETraceVariableType : int32_t
{
    tvtPointer = 1,      // any pointer
    tvtInt32 = 2,        // 32-bit integer, decimal with separators
    tvtHex64 = 3,        // 64-bit value in hex
    tvtBits32 = 4,       // 32-bit bit set in binary
    tvtNarrowText = 5,   // const char*
    tvtBool = 6,         // byte used as a boolean
    tvtWideText = 7,     // const char16_t*
    tvtInt64 = 8,        // 64-bit signed, decimal with separators
    tvtByte = 9,         // unsigned byte in hex
    tvtInt16 = 10,       // 16-bit signed, decimal with separators
    tvtUInt16 = 11,      // 16-bit unsigned in hex
};
