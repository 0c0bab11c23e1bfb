/*
 * Passes each log call to a list of registered loggers that is never changed once published. A
 * call enters the current list, walks it and leaves, while registration builds a new list under
 * the mutex and swaps it in. One atomic word carries both the list address and the number of calls
 * inside, and the last user of a replaced list frees it. Every EnterList therefore needs one
 * LeaveList with the same pointer.
 */
#include "foundation/logging/MultipleLoggers.h"

#include "foundation/TraceFrame.h"

#include <algorithm>

// Starts with an empty list and a count of zero, so the word always holds a valid address.
CMultipleLoggers::CMultipleLoggers() : m_uiList(reinterpret_cast<uint64_t>(new SLoggerList()))
{
    TRACE_FRAME("ML::ML");
}

CMultipleLoggers::~CMultipleLoggers()
{
    TRACE_FRAME("ML::~ML");
    // The last reference is gone: no call is inside the list any more.
    FreeList(CurrentList());
}

CMultipleLoggers::SLoggerList* CMultipleLoggers::EnterList()
{
    const uint64_t uiWord = m_uiList.fetch_add(uint64_t{1} << CALLS_SHIFT, std::memory_order_acq_rel);
    return reinterpret_cast<SLoggerList*>(uiWord & LIST_MASK);
}

// Subtracts from the word only while it still names this list; otherwise the count of the new list
// would be spoiled. The address cannot have been reused, since the list lives until this call has
// left.
void CMultipleLoggers::LeaveList(SLoggerList* pList)
{
    uint64_t uiWord = m_uiList.load(std::memory_order_acquire);
    while ((uiWord & LIST_MASK) == reinterpret_cast<uint64_t>(pList))
    {
        if (m_uiList.compare_exchange_weak(uiWord, uiWord - (uint64_t{1} << CALLS_SHIFT), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return;
    }
    // Replaced meanwhile: its calls were handed over to the list itself.
    if (pList->m_llDetachedCalls.fetch_sub(1, std::memory_order_acq_rel) == 1)
        FreeList(pList);
}

// The exchange takes address and count together, so each call either left through the word before
// or is handed over here. With two calls inside, 2 is added; if both left before the addition, the
// count stood at -2 and reaches 0 here, so this thread frees the list. Otherwise the last leaver
// sees 1 and frees it.
void CMultipleLoggers::ReplaceList(SLoggerList* pList, CMutualExclusionLock& lock)
{
    const uint64_t uiOld = m_uiList.exchange(reinterpret_cast<uint64_t>(pList), std::memory_order_acq_rel);
    // Unlocked before the old list may be freed, because a released logger can run code that logs
    // or registers.
    lock.Unlock();
    auto* pOld = reinterpret_cast<SLoggerList*>(uiOld & LIST_MASK);
    const int64_t llCalls = static_cast<int64_t>(uiOld >> CALLS_SHIFT);
    if (pOld->m_llDetachedCalls.fetch_add(llCalls, std::memory_order_acq_rel) + llCalls == 0)
        FreeList(pOld);
}

void CMultipleLoggers::FreeList(SLoggerList* pList)
{
    TRACE_FRAME("ML::FL");
    // A logger that goes with its last reference may log while it goes:
    // this runs under no lock of ours.
    for (IXMLLogger* pLogger : pList->m_XMLLoggers)
        pLogger->Release();
    for (ITextLogger* pLogger : pList->m_TextLoggers)
        pLogger->Release();
    delete pList;
}

void CMultipleLoggers::RegisterXMLLogger(IXMLLogger* pLogger)
{
    TRACE_FRAME("ML::RXL");
    Register(pLogger, &SLoggerList::m_XMLLoggers);
}

void CMultipleLoggers::RegisterTextLogger(ITextLogger* pLogger)
{
    TRACE_FRAME("ML::RTL");
    Register(pLogger, &SLoggerList::m_TextLoggers);
}

template <typename TLogger>
void CMultipleLoggers::Register(TLogger* pLogger, std::vector<TLogger*> SLoggerList::*pList)
{
    if (!pLogger)
        return;
    CMutualExclusionLock lock(m_Mutex);
    // Read without entering: lists are replaced only under the mutex held here, so this one stays
    // current and alive.
    const SLoggerList* pCurrent = CurrentList();
    const std::vector<TLogger*>& current = pCurrent->*pList;
    if (std::find(current.begin(), current.end(), pLogger) != current.end())
        return;
    auto* pNew = new SLoggerList();
    // Both vectors are copied although one changes, since the list is replaced as a whole.
    pNew->m_XMLLoggers = pCurrent->m_XMLLoggers;
    pNew->m_TextLoggers = pCurrent->m_TextLoggers;
    (pNew->*pList).push_back(pLogger);
    // The new list holds a reference on each of its loggers.
    for (IXMLLogger* pEntry : pNew->m_XMLLoggers)
        pEntry->AddRef();
    for (ITextLogger* pEntry : pNew->m_TextLoggers)
        pEntry->AddRef();
    ReplaceList(pNew, lock);
}

// Calls already inside the old list finish on it, so a logger may still be called for a moment
// after this returns.
void CMultipleLoggers::UnregisterAllLoggers()
{
    TRACE_FRAME("ML::UAL");
    CMutualExclusionLock lock(m_Mutex);
    ReplaceList(new SLoggerList(), lock);
}

int CMultipleLoggers::GetLogLevel()
{
    SLoggerList* pList = EnterList();
    // Starts at the highest level, so each logger can only lower it: with loggers at 2 and 1 the
    // result is 1.
    int iLevel = LOG_LEVEL_ERROR;
    for (IXMLLogger* pLogger : pList->m_XMLLoggers)
        iLevel = std::min(iLevel, pLogger->GetLogLevel());
    for (ITextLogger* pLogger : pList->m_TextLoggers)
        iLevel = std::min(iLevel, pLogger->GetLogLevel());
    LeaveList(pList);
    return iLevel;
}

void CMultipleLoggers::LogXML(int iLevel, const CXMLDocument* pRecord)
{
    TRACE_FRAME("ML::LX");
    TRACE_WATCH(iLevel);
    SLoggerList* pList = EnterList();
    for (IXMLLogger* pLogger : pList->m_XMLLoggers)
        pLogger->LogXML(iLevel, pRecord);
    LeaveList(pList);
}

void CMultipleLoggers::LogText(int iLevel, const char* szText)
{
    TRACE_FRAME("ML::LT");
    TRACE_WATCH(iLevel);
    SLoggerList* pList = EnterList();
    for (ITextLogger* pLogger : pList->m_TextLoggers)
        pLogger->LogText(iLevel, szText);
    LeaveList(pList);
}

void CMultipleLoggers::LogFormatted(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormattedV(iLevel, szFormat, args);
    va_end(args);
}

void CMultipleLoggers::LogFormattedV(int iLevel, const char* szFormat, va_list args)
{
    TRACE_FRAME("ML::LFV");
    TRACE_WATCH(iLevel);
    SLoggerList* pList = EnterList();
    for (ITextLogger* pLogger : pList->m_TextLoggers)
    {
        va_list copy;
        // Using a va_list consumes it, so each logger gets a fresh copy; a second one reading the
        // original would start past the arguments.
        va_copy(copy, args);
        pLogger->LogFormattedV(iLevel, szFormat, copy);
        va_end(copy);
    }
    LeaveList(pList);
}
