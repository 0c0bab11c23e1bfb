#pragma once
// Per-function trace frames: every function opens one with TRACE_FRAME("CLS::Meth")
// and may register values worth seeing in a crash report with TRACE_WATCH(var).
// Never watch a variable that holds a password, key or cookie: reports are
// written to files and served to administrators.

#include "platform/CrashLayer.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

class CTraceFrame : private STraceFrameHolder
{
public:
    explicit CTraceFrame(const char* szTag) noexcept
    {
        SThreadExVarsStorage* pStorage = GetAllocExVarsStorage();
        STraceFrame::Push(&m_Frame, szTag, pStorage->m_pTraceHead);
        pStorage->m_pTraceHead = &m_Frame;
        m_ppHeadSlot = &pStorage->m_pTraceHead;
        // A crash report reads the chain from a signal handler on this thread:
        // the records must be in memory before the body runs. The empty asm
        // only orders those stores; it emits nothing and, unlike a full
        // compiler barrier, makes nothing reload.
        asm volatile("" : : "m"(m_Frame), "m"(pStorage->m_pTraceHead));
    }
    ~CTraceFrame()
    {
        // The body's work comes before the frame leaves the chain.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        STraceFrame::Pop(this);
    }
    CTraceFrame(const CTraceFrame&) = delete;
    CTraceFrame& operator=(const CTraceFrame&) = delete;

    void Pop() noexcept { STraceFrame::Pop(this); }
    STraceFrame* GetFrame() noexcept { return &m_Frame; }
    void Watch(SWatchedVariable* pVariable) noexcept { STraceFrame::AddWatchedVariable(&m_Frame, pVariable); }
};

// A watched variable registered with a frame for the frame's lifetime.
class CWatchedVariable : private SWatchedVariable
{
public:
    template <typename T>
    CWatchedVariable(CTraceFrame& frame, const char* szName, const T* pAddress, int32_t iType) noexcept
        : SWatchedVariable(szName, pAddress, iType)
    {
        STraceFrame* pFrame = frame.GetFrame();
        SWatchedVariable** ppLink = pFrame->m_pLastVariable ? &pFrame->m_pLastVariable->m_pNext : &pFrame->m_pFirstVariable;
        *ppLink = this;
        pFrame->m_pLastVariable = this;
        // As in CTraceFrame: the link, the record and the value itself are in
        // memory before the function goes on.
        asm volatile("" : : "m"(*ppLink), "m"(pFrame->m_pLastVariable), "m"(*static_cast<SWatchedVariable*>(this)),
                     "m"(*pAddress));
    }
    CWatchedVariable(const CWatchedVariable&) = delete;
    CWatchedVariable& operator=(const CWatchedVariable&) = delete;
};

// The type code the renderer uses for a variable of type T.
template <typename T>
constexpr int32_t TraceTypeOf()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_enum_v<U>)
        return TraceTypeOf<std::underlying_type_t<U>>();
    else if constexpr (std::is_same_v<U, bool>)
        return tvtBool;
    else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>)
        return tvtNarrowText;
    else if constexpr (std::is_same_v<U, char16_t*> || std::is_same_v<U, const char16_t*>)
        return tvtWideText;
    else if constexpr (std::is_pointer_v<U>)
        return tvtPointer;
    else if constexpr (std::is_integral_v<U> && sizeof(U) == 1)
        return tvtByte;
    else if constexpr (std::is_integral_v<U> && sizeof(U) == 2)
        return std::is_signed_v<U> ? tvtInt16 : tvtUInt16;
    else if constexpr (std::is_integral_v<U> && sizeof(U) == 4)
        return tvtInt32;
    else if constexpr (std::is_integral_v<U> && sizeof(U) == 8)
        return std::is_signed_v<U> ? tvtInt64 : tvtHex64;
    else
        static_assert(sizeof(U) == 0, "no trace type code for this type: use TRACE_WATCH_AS");
}

#define TRACE_CONCAT_INNER(a, b) a##b
#define TRACE_CONCAT(a, b) TRACE_CONCAT_INNER(a, b)

#define TRACE_FRAME(tag) CTraceFrame traceFrame_(tag)
#define TRACE_WATCH(var) \
    CWatchedVariable TRACE_CONCAT(traceWatch_, __LINE__)(traceFrame_, #var, &(var), TraceTypeOf<std::remove_reference_t<decltype(var)>>())
#define TRACE_WATCH_AS(var, code) CWatchedVariable TRACE_CONCAT(traceWatch_, __LINE__)(traceFrame_, #var, &(var), (code))
