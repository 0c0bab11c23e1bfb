#pragma once
// The one logger everybody writes to: it passes every call on to the text
// and XML loggers registered with it (the log recorder and the daily debug
// log). Logging takes no lock at all, so no call waits for another or is
// lost to contention, and no registered logger runs under the registration
// lock, so a logger may log through it again.

#include "foundation/Logging.h"
#include "foundation/MutualExclusion.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

// Always created as AutoDeleteThreadObjectImpl<CMultipleLoggers>.
class CMultipleLoggers : public IXMLLogger, public ITextLogger
{
public:
    CMultipleLoggers();
    ~CMultipleLoggers() override;
    CMultipleLoggers(const CMultipleLoggers&) = delete;
    CMultipleLoggers& operator=(const CMultipleLoggers&) = delete;

    // A logger already registered stays once, with one reference.
    void RegisterXMLLogger(IXMLLogger* pLogger);
    void RegisterTextLogger(ITextLogger* pLogger);
    void UnregisterAllLoggers();

    // The lowest level of all registered loggers; 3 with none.
    int GetLogLevel() override;
    // Each registered logger applies its own level test.
    void LogXML(int iLevel, const CXMLDocument* pRecord) override;
    void LogText(int iLevel, const char* szText) override;
    // Every text logger formats for itself, from its own copy of the list.
    void LogFormatted(int iLevel, const char* szFormat, ...) override;
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override;

protected:
    // Serialises registration; tests hold it to show logging goes on.
    CMutualExclusion m_Mutex;

private:
    // The registered loggers as one unchanging list, replaced as a whole by
    // registration. A list keeps a reference on each of its loggers until
    // the last call using it has ended.
    struct SLoggerList
    {
        // Calls still inside the list after it was replaced, less those that
        // have left; the last one out frees it.
        std::atomic<int64_t> m_llDetachedCalls{0};
        std::vector<IXMLLogger*> m_XMLLoggers;    // each holds one reference
        std::vector<ITextLogger*> m_TextLoggers;  // each holds one reference
    };

    // The current list word: the list's address in the low 48 bits and the
    // number of calls inside it in the high 16 (user-space addresses use 47
    // or 48 bits). Entering is one atomic add, so the list cannot be freed
    // between reading it and counting the call.
    static constexpr int CALLS_SHIFT = 48;
    static constexpr uint64_t LIST_MASK = (uint64_t{1} << CALLS_SHIFT) - 1;

    template <typename TLogger>
    void Register(TLogger* pLogger, std::vector<TLogger*> SLoggerList::*pList);
    SLoggerList* EnterList();
    void LeaveList(SLoggerList* pList);
    // Publishes the new list, releases the registration lock and lets go of
    // the old list.
    void ReplaceList(SLoggerList* pList, CMutualExclusionLock& lock);
    static void FreeList(SLoggerList* pList);
    SLoggerList* CurrentList() const
    {
        return reinterpret_cast<SLoggerList*>(m_uiList.load(std::memory_order_acquire) & LIST_MASK);
    }

    std::atomic<uint64_t> m_uiList;
};
