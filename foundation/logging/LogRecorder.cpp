/*
 * Turns log calls into XML records and keeps them in a queue that can be read back as copies, an
 * XML file or an HTML table. Text calls build a record document first and then, like XML calls, go
 * through AddMessage, which stamps the time, pushes the record on the intake stack and tries once
 * to take the queue. Taking the queue and letting it go both file parked records through
 * FileParkedRecords and PushMessage, where the capacity is applied. m_Messages and m_Trimmed may
 * be touched only while the queue is in use, so readers bracket their walk with
 * BeginQueueUse(true) and EndQueueUse.
 */
#include "foundation/logging/LogRecorder.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <utility>

namespace
{
constexpr char16_t MESSAGE_ELEMENT[] = u"kzt:Message";
constexpr char16_t PARAMETER_ELEMENT[] = u"kzt:Parameter";

const CXMLTreeText* FindAttribute(const SXMLNode* pNode, WideStringView wsvName)
{
    return pNode->m_Attributes.Find(wsvName);
}

// A missing attribute adds nothing, so a parameter without a value still comes out with its name
// and a pair of quotes.
void AppendAttribute(WideString& wsOut, const SXMLNode* pNode, WideStringView wsvName)
{
    if (const CXMLTreeText* pValue = FindAttribute(pNode, wsvName))
        wsOut.append(*pValue);
}

// ` Name="Value"` (or `Name="Value" ` for the table) per parameter child.
void AppendParameters(WideString& wsOut, const SXMLNode* pNode, bool bLeadingBlank)
{
    // Names and values go in as they are; the HTML table escapes the finished string afterwards,
    // while RenderLogMessageText leaves it as plain text.
    for (const SXMLNode* pChild : pNode->m_Children)
    {
        if (WideStringView(pChild->m_wszName) != PARAMETER_ELEMENT)
            continue;
        if (bLeadingBlank)
            wsOut.push_back(u' ');
        AppendAttribute(wsOut, pChild, u"kzt:Name");
        wsOut.append(u"=\"");
        AppendAttribute(wsOut, pChild, u"kzt:Value");
        wsOut.push_back(u'"');
        if (!bLeadingBlank)
            wsOut.push_back(u' ');
    }
}

// Escapes wsText in place, so the caller's string is changed on return and has to be cleared
// before it is filled again.
void AppendEscapedUtf8(std::string& sPage, WideString& wsText)
{
    EscapeXMLText(wsText);
    std::string sText;
    Utf16ToUtf8String(wsText, sText);
    sPage.append(sText);
}
}

void RenderLogMessageText(const CXMLElement& element, WideString& wsOut, const char16_t* wszSeparator)
{
    TRACE_FRAME("::RLMT");
    if (!element.IsValid())
        return;
    const WideStringView wsvSeparator(wszSeparator ? wszSeparator : u"");
    // Nested structures become further lines in document order; an explicit
    // stack keeps deep records off the thread's small stack.
    std::vector<const SXMLNode*> pending{element.GetNode()};
    while (!pending.empty())
    {
        const SXMLNode* pNode = pending.back();
        pending.pop_back();
        // An element named "kzt:Message" without a text contributes only its parameters, since its
        // name would tell the reader nothing.
        if (const CXMLTreeText* pText = FindAttribute(pNode, u"kzt:Text"))
            wsOut.append(*pText);
        else if (WideStringView(pNode->m_wszName) != MESSAGE_ELEMENT)
            wsOut.append(pNode->m_wszName);
        AppendParameters(wsOut, pNode, true);
        wsOut.append(wsvSeparator);
        // Pushed last to first because the stack hands back the newest entry: with children A and
        // B, B goes in first, A comes out next, and A's own children are written before B.
        // Parameters are left out, as they are already on their parent's line.
        for (auto it = pNode->m_Children.rbegin(); it != pNode->m_Children.rend(); ++it)
        {
            if (WideStringView((*it)->m_wszName) != PARAMETER_ELEMENT)
                pending.push_back(*it);
        }
    }
}

// Records still parked belong to the intake alone and are deleted here without being filed. The
// lowest bit has to be masked off before the word is used as a pointer.
CLogRecorder::~CLogRecorder()
{
    TRACE_FRAME("LR::~LR");
    auto* pRecord = reinterpret_cast<SParkedRecord*>(m_uiIntake.exchange(0, std::memory_order_acquire) & ~QUEUE_IN_USE);
    while (pRecord)
    {
        SParkedRecord* pNext = pRecord->m_pNext;
        delete pRecord;
        pRecord = pNext;
    }
}

int CLogRecorder::GetLogLevel()
{
    return GetLogSeverity();
}

void CLogRecorder::LogText(int iLevel, const char* szText)
{
    TRACE_FRAME("LR::LT");
    TRACE_WATCH(iLevel);
    if (iLevel < GetLogSeverity())
        return;
    // A null text is still recorded, as a message with an empty text.
    WideString wsText;
    if (szText)
        Utf8ToUtf16String(szText, wsText);
    SXMLLogMessage message;
    CreateTextLogMessage(message, wsText.c_str());
    AddMessage(message.m_Document);
}

void CLogRecorder::LogFormatted(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormattedV(iLevel, szFormat, args);
    va_end(args);
}

void CLogRecorder::LogFormattedV(int iLevel, const char* szFormat, va_list args)
{
    TRACE_FRAME("LR::LFV");
    TRACE_WATCH(iLevel);
    // Tested before formatting, so that a message below the level costs no formatting; LogText
    // repeats the test for its direct callers.
    if (iLevel < GetLogSeverity())
        return;
    char szText[FORMATTED_TEXT_BUFFER];
    // A text that does not fit leaves the buffer full: it is kept cut.
    FormatTextV(szText, sizeof(szText), szFormat, args);
    szText[sizeof(szText) - 1] = 0;
    LogText(iLevel, szText);
}

void CLogRecorder::LogXML(int iLevel, const CXMLDocument* pRecord)
{
    TRACE_FRAME("LR::LX");
    TRACE_WATCH(iLevel);
    if (pRecord && iLevel >= GetLogSeverity())
        AddMessage(*pRecord);
}

void CLogRecorder::AddMessage(const CXMLDocument& document)
{
    TRACE_FRAME("LR::AM");
    // Taken before parking, so the time shown is that of the log call and not that of the later
    // filing.
    const uint64_t ullTime = GetSystemTimeAsFileTime100ns();
    const int32_t iMax = GetMaxNumberOfLogMessages();
    // A capacity of 200 gives a bound of 10000, a capacity of 50000 gives 50000, and no limit
    // gives 100000.
    const int32_t iLimit = iMax > 0 ? std::max(iMax, MIN_PARKED_LIMIT) : MAX_PARKED_WITHOUT_LIMIT;
    // The place is reserved before the record is allocated, and a refused caller gives it back, so
    // racing threads cannot park more than the bound. FileParkedRecords returns the places of the
    // records it takes.
    if (m_iParkedCount.fetch_add(1, std::memory_order_relaxed) >= iLimit)
    {
        m_iParkedCount.fetch_sub(1, std::memory_order_relaxed);
        m_iLostCount.fetch_add(1, std::memory_order_relaxed);
        m_llDroppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto* pRecord = new SParkedRecord{nullptr, ullTime, document};
    uintptr_t uiIntake = m_uiIntake.load(std::memory_order_relaxed);
    do
        pRecord->m_pNext = reinterpret_cast<SParkedRecord*>(uiIntake & ~QUEUE_IN_USE);
    // Carries the in-use bit over unchanged, since only a holder may clear it. Release order makes
    // the record's contents and its link visible to the thread that later takes the stack with
    // acquire order.
    while (!m_uiIntake.compare_exchange_weak(uiIntake, reinterpret_cast<uintptr_t>(pRecord) | (uiIntake & QUEUE_IN_USE),
                                             std::memory_order_release, std::memory_order_relaxed));
    // A holder of the queue files the record before it lets go; otherwise
    // this thread takes the queue and files it now.
    if (!(uiIntake & QUEUE_IN_USE) && BeginQueueUse(false))
        EndQueueUse();
}

// True means the caller holds the queue, with parked records already filed, and must call
// EndQueueUse. The use does not nest: a holder that calls this again with bWait set would wait for
// itself for ever.
bool CLogRecorder::BeginQueueUse(bool bWait)
{
    TRACE_FRAME("LR::BQU");
    int iAttempts = 0;
    for (;;)
    {
        uintptr_t uiIntake = m_uiIntake.load(std::memory_order_relaxed);
        // A failed exchange reloads the word, so this retries while the queue is still free, for
        // instance after another thread has parked a record, and leaves once somebody else holds
        // it.
        while (!(uiIntake & QUEUE_IN_USE))
        {
            // Taking the queue takes the intake with it.
            if (m_uiIntake.compare_exchange_weak(uiIntake, QUEUE_IN_USE, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
            {
                FileParkedRecords(reinterpret_cast<SParkedRecord*>(uiIntake));
                return true;
            }
        }
        if (!bWait)
            return false;
        // Holders keep the queue for a walk at most: yield, then nap.
        if (++iAttempts < 64)
            YieldThread();
        else
            SleepMilliseconds(1);
    }
}

void CLogRecorder::EndQueueUse()
{
    TRACE_FRAME("LR::EQU");
    // Declared outside the loop so that it is destroyed on return, after the word has been
    // released.
    std::vector<CXMLDocument> trimmed;
    for (int iRound = 0;; ++iRound)
    {
        uintptr_t uiIntake = m_uiIntake.load(std::memory_order_acquire);
        // Records that keep coming are left parked after a few rounds, so
        // that a flood from other threads cannot hold this one here: the
        // next thread that takes the queue (any logger, page or save) files
        // them first.
        if (uiIntake == QUEUE_IN_USE || iRound >= MAX_FILING_ROUNDS)
        {
            // Trimmed records go with this thread, freed once the queue is
            // free for others.
            trimmed.insert(trimmed.end(), m_Trimmed.begin(), m_Trimmed.end());
            m_Trimmed.clear();
            if (iRound < MAX_FILING_ROUNDS)
            {
                // Succeeds only if the intake is still empty. A record pushed since the load
                // changes the word, the exchange fails and the next round files it; that is why
                // AddMessage may walk away when it sees the bit set.
                if (m_uiIntake.compare_exchange_strong(uiIntake, 0, std::memory_order_release,
                                                       std::memory_order_relaxed))
                    return;
                continue;  // a record came meanwhile
            }
            // Clears only the bit and keeps the stack pointer, so the records left parked stay
            // reachable. It retries because other threads may still be pushing.
            while (!m_uiIntake.compare_exchange_weak(uiIntake, uiIntake & ~QUEUE_IN_USE, std::memory_order_release,
                                                     std::memory_order_relaxed))
            {
            }
            return;
        }
        // Takes the whole stack in one step while the bit stays set, so no other thread can enter
        // between two rounds.
        uiIntake = m_uiIntake.exchange(QUEUE_IN_USE, std::memory_order_acq_rel);
        FileParkedRecords(reinterpret_cast<SParkedRecord*>(uiIntake & ~QUEUE_IN_USE));
    }
}

void CLogRecorder::FileParkedRecords(SParkedRecord* pStack)
{
    if (pStack)
    {
        TRACE_FRAME("LR::FPR");
        // The intake is a stack: turned around, its records come in arrival order.
        SParkedRecord* pOrdered = nullptr;
        int32_t iCount = 0;
        // A stack of 3, 2, 1 (newest first) becomes the list 1, 2, 3.
        while (pStack)
        {
            SParkedRecord* pNext = pStack->m_pNext;
            pStack->m_pNext = pOrdered;
            pOrdered = pStack;
            pStack = pNext;
            ++iCount;
        }
        m_iParkedCount.fetch_sub(iCount, std::memory_order_relaxed);
        while (pOrdered)
        {
            SParkedRecord* pNext = pOrdered->m_pNext;
            PushMessage(pOrdered->m_ullTime, pOrdered->m_Document);
            delete pOrdered;
            pOrdered = pNext;
        }
    }
    // Drops happened while the intake was full, after what it held.
    PushLostMessagesNote();
}

void CLogRecorder::PushLostMessagesNote()
{
    if (m_iLostCount.load(std::memory_order_relaxed) <= 0)
        return;
    // The exchange takes the whole count at once, so each drop enters one note only; the plain
    // load before it spares the usual case a write to the shared word.
    const int32_t iLost = m_iLostCount.exchange(0, std::memory_order_relaxed);
    if (iLost <= 0)
        return;
    TRACE_FRAME("LR::PLMN");
    TRACE_WATCH(iLost);
    char16_t wszNote[64];
    FormatWideText(wszNote, 64, u"%d message%ls could not be logged", iLost, iLost == 1 ? u"" : u"s");
    SXMLLogMessage note;
    CreateTextLogMessage(note, wszNote);
    // Goes straight into the queue, which this thread holds, so the note cannot itself be refused
    // by a full intake. It counts towards the capacity like any record.
    PushMessage(GetSystemTimeAsFileTime100ns(), note.m_Document);
}

void CLogRecorder::PushMessage(uint64_t ullTime, const CXMLDocument& document)
{
    const int32_t iMax = GetMaxNumberOfLogMessages();
    if (iMax > 0)
    {
        // The capacity is read anew for each record, so a lowered one takes effect with the next:
        // going from 200 to 50, 151 old records leave and the new one makes 50. Without a limit
        // nothing is trimmed.
        while (m_Messages.size() >= static_cast<size_t>(iMax))
        {
            m_Trimmed.push_back(std::move(m_Messages.front().m_Document));
            m_Messages.pop_front();
        }
    }
    m_Messages.push_back(STimedXMLDocument{ullTime, document});
}

std::vector<STimedXMLDocument> CLogRecorder::GetMessages()
{
    TRACE_FRAME("LR::GM");
    BeginQueueUse(true);
    // Copied while the queue is held, so the caller can use the result at leisure without keeping
    // loggers from filing.
    std::vector<STimedXMLDocument> messages(m_Messages.begin(), m_Messages.end());
    EndQueueUse();
    return messages;
}

bool CLogRecorder::WriteLogMessages(WideStringView wsvPath)
{
    TRACE_FRAME("LR::WLM");
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:LogMessages", XML_PRODUCT_NAMESPACE);
    BeginQueueUse(true);
    for (const STimedXMLDocument& message : m_Messages)
        root.AddChildCopy(message.m_Document.GetRoot());
    EndQueueUse();
    // Saved without the lock: a failure is logged, and the log may reach
    // this recorder.
    return document.SaveToFile(wsvPath);
}

void CLogRecorder::WriteHtmlTable(std::string& sPage, int32_t iMaxLength)
{
    TRACE_FRAME("LR::WHT");
    TRACE_WATCH(iMaxLength);
    sPage.append("<table border='1'><tr><th>Time</th><th>Message</th><th>Parameters</th></tr>");
    // Offsets count from the start of sPage, so text the caller had already put there is part of
    // the header and of the length limit.
    const size_t uiHeaderEnd = sPage.size();
    std::vector<size_t> rowEnds;
    BeginQueueUse(true);
    rowEnds.reserve(m_Messages.size());
    WideString wsText;
    std::string sTime;
    for (const STimedXMLDocument& message : m_Messages)
    {
        SDateTime time;
        sTime.clear();
        // A time that cannot be converted leaves its cell empty; the row is still written.
        if (FileTimeToLocalDateTime(message.m_ullTime, time))
            time.ToString(sTime);
        sPage.append("<tr><td>").append(sTime).append("</td><td>");
        const SXMLNode* pRoot = message.m_Document.GetRoot().GetNode();
        wsText.clear();
        // Only the root's own text and parameters are shown; nested elements do not appear in the
        // table.
        if (pRoot)
            AppendAttribute(wsText, pRoot, u"kzt:Text");
        AppendEscapedUtf8(sPage, wsText);
        sPage.append("</td><td>");
        wsText.clear();
        if (pRoot)
            AppendParameters(wsText, pRoot, false);
        AppendEscapedUtf8(sPage, wsText);
        sPage.append("</td></tr>");
        // Row ends are remembered so that the later cut falls between rows and never inside a tag
        // or a character.
        rowEnds.push_back(sPage.size());
    }
    EndQueueUse();
    sPage.append("</table>");

    // The newest rows that fit stay; the header and "</table>" always do.
    const size_t uiTotal = sPage.size();
    if (iMaxLength <= 0 || static_cast<size_t>(iMaxLength) <= uiHeaderEnd || uiTotal <= static_cast<size_t>(iMaxLength) ||
        rowEnds.empty())
        return;
    // The first row end at or past this offset frees enough. With the header ending at 80, a total
    // of 1000 and a maximum of 600 it is 480; if rows end at 300 and 500, the cut is at 500, 420
    // bytes go and 580 remain. If no row end reaches it, all rows go.
    const size_t uiNeeded = uiHeaderEnd + uiTotal - static_cast<size_t>(iMaxLength);
    size_t uiCut = rowEnds.back();
    for (size_t uiRowEnd : rowEnds)
    {
        if (uiRowEnd >= uiNeeded)
        {
            uiCut = uiRowEnd;
            break;
        }
    }
    sPage.erase(uiHeaderEnd, uiCut - uiHeaderEnd);
}
