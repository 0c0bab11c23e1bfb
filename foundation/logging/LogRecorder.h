#pragma once
// The log recorder: the most recent log records of the service in memory,
// shown by the administration pages as an HTML table and saved at service
// stop as "ServiceLog.xml" ("kzt:LogMessages").
//
// A logging thread never waits for the recorder. Every record enters a
// lock-free intake; whoever holds the queue empties the intake into it before
// letting go, and a logging thread that finds the queue free takes it and
// does so itself. The queue's holder and the intake share one atomic word, so
// a holder's last look and its release are one step. (Under a flood a holder
// stops filing after a few rounds; what it leaves parked is filed by the next
// thread that takes the queue, and every reader takes it first.)
// Only when the intake is full (a holder stuck for long under a flood of
// records) is a record dropped; the drops are reported in the log itself
// ("%d message%s could not be logged") as soon as the queue is emptied.

#include "documents/XMLDocument.h"
#include "foundation/Logging.h"
#include "foundation/logging/LoggingParameters.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One recorded message.
struct STimedXMLDocument
{
    uint64_t m_ullTime = 0;   // UTC when recorded, FILETIME units
    CXMLDocument m_Document;  // shares the logged record's tree
};

// Appends the element as text: its "kzt:Text" (or its name, unless it is
// "kzt:Message"), then ` Name="Value"` for each "kzt:Parameter" child, then
// the separator; every other child follows as a further line the same way.
void RenderLogMessageText(const CXMLElement& element, WideString& wsOut, const char16_t* wszSeparator);

// Always created as AutoDeleteThreadObjectImpl<CLogRecorder>. LogSeverity
// (default "Warning") is its level and MaxNumberOfLogMessages (default 200,
// 0 or less for no limit) its capacity.
class CLogRecorder : public IXMLLogger, public ITextLogger, public SLoggingParameters
{
public:
    CLogRecorder() = default;
    ~CLogRecorder() override;
    CLogRecorder(const CLogRecorder&) = delete;
    CLogRecorder& operator=(const CLogRecorder&) = delete;

    int GetLogLevel() override;
    void LogText(int iLevel, const char* szText) override;
    void LogFormatted(int iLevel, const char* szFormat, ...) override;
    // Formatted texts are cut at 499 bytes, never dropped for their length.
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override;
    // Keeps a reference to the caller's record; the caller changes it no more.
    void LogXML(int iLevel, const CXMLDocument* pRecord) override;

    // Every record, oldest first, as copies under one "kzt:LogMessages" root,
    // saved as UTF-8 with a byte-order mark. True when the file was written.
    bool WriteLogMessages(WideStringView wsvPath);
    // Appends the HTML table of the records. With a maximum above the
    // header's end, the oldest rows go until the page fits in it.
    void WriteHtmlTable(std::string& sPage, int32_t iMaxLength);

    // The records now kept, oldest first (parked ones included).
    std::vector<STimedXMLDocument> GetMessages();
    // Records dropped since the recorder was made (each drop is also
    // reported once in the log itself).
    int64_t GetDroppedMessageCount() const { return m_llDroppedTotal.load(std::memory_order_relaxed); }

    static constexpr int32_t FORMATTED_TEXT_BUFFER = 500;
    // The intake's bound: at least this, and at least the capacity (or this
    // many when the recorder keeps any number of records).
    static constexpr int32_t MIN_PARKED_LIMIT = 10000;
    static constexpr int32_t MAX_PARKED_WITHOUT_LIMIT = 100000;
    // Rounds of filing newly parked records before the queue's holder lets go.
    static constexpr int MAX_FILING_ROUNDS = 8;

protected:
    // Records the document: into the intake, or dropped and counted when the
    // intake is full; then into the queue when the queue is free.
    void AddMessage(const CXMLDocument& document);
    // The queue's exclusive use. Begin waits for it when asked to (pages and
    // saves), else gives up at once; End files what arrived meanwhile and
    // lets go. Tests hold it from another thread to make the recorder busy.
    bool BeginQueueUse(bool bWait);
    void EndQueueUse();

private:
    struct SParkedRecord
    {
        SParkedRecord* m_pNext;
        uint64_t m_ullTime;
        CXMLDocument m_Document;
    };

    // With the queue in use.
    void PushMessage(uint64_t ullTime, const CXMLDocument& document);
    void FileParkedRecords(SParkedRecord* pStack);
    void PushLostMessagesNote();

    // The intake (a stack of parked records, newest first) and, in its
    // lowest bit, whether the queue is in use.
    static constexpr uintptr_t QUEUE_IN_USE = 1;
    std::atomic<uintptr_t> m_uiIntake{0};
    std::atomic<int32_t> m_iParkedCount{0};
    std::atomic<int32_t> m_iLostCount{0};
    std::atomic<int64_t> m_llDroppedTotal{0};
    // Used only by the queue's holder.
    std::deque<STimedXMLDocument> m_Messages;
    // Records trimmed with the queue in use, freed after it.
    std::vector<CXMLDocument> m_Trimmed;
};
