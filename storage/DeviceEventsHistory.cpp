#include "storage/DeviceEventsHistory.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceStatus.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>
#include <optional>

namespace
{
constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000;

bool InList(int32_t iType, std::initializer_list<int32_t> types)
{
    for (int32_t iEntry : types)
        if (iEntry == iType)
            return true;
    return false;
}

bool InRange(int32_t iType, int32_t iFirst, int32_t iLast)
{
    return iType >= iFirst && iType <= iLast;
}

void SetDecimal(WideString& wsText, int64_t llValue)
{
    char szNumber[32];
    FormatText(szNumber, sizeof(szNumber), "%lld", static_cast<long long>(llValue));
    wsText = ToUtf16(szNumber);
}

// "name (number)" when the name is known and not empty, else the number.
void NameWithNumber(bool bFound, const WideString& wsName, int64_t llNumber, WideString& wsOut)
{
    SetDecimal(wsOut, llNumber);
    if (bFound && !wsName.empty())
        wsOut = wsName + u" (" + wsOut + u")";
}

void FormatLocalTime(uint64_t ullTime, WideString& wsText)
{
    SDateTime local;
    wsText.clear();
    if (FileTimeToLocalDateTime(ullTime, local))
        local.ToWideString(wsText);
}
} // namespace

CDeviceEventsHistory::CDeviceEventsHistory()
{
    TRACE_FRAME("EH::EH");
}

CDeviceEventsHistory::CDeviceEventsHistory(CMediaRecorderConfiguration* pConfiguration, IHasLastDeviceStatus* pProvider,
                                           bool bRollByDate)
    : CHistoryLogWriter(pConfiguration, bRollByDate), m_pProvider(pProvider)
{
    TRACE_FRAME("EH::EH");
}

CDeviceEventsHistory::~CDeviceEventsHistory()
{
    TRACE_FRAME("EH::~EH");
    m_File.Close();
}

void CDeviceEventsHistory::SetLastStatusProvider(IHasLastDeviceStatus* pProvider)
{
    TRACE_FRAME("EH::SLSP");
    CMutualExclusionLock lock(&m_Lock);
    m_pProvider = pProvider;
}

IHasLastDeviceStatus* CDeviceEventsHistory::GetLastStatusProvider()
{
    TRACE_FRAME("EH::GLSP");
    CMutualExclusionLock lock(&m_Lock);
    return m_pProvider;
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
int32_t CDeviceEventsHistory::LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow, bool* pbRolled)
{
    TRACE_FRAME("EH::LE");
    bool bRolled = false;
    if (pbRolled)
        *pbRolled = false;
    // The writer's lock first, and only to write: an event that waits for
    // the flush does not wait for the flush's disk writes.
    std::optional<CMutualExclusionLock> writeLock;
    if (bWriteNow)
        writeLock.emplace(&m_WriteLock);
    CMutualExclusionLock lock(&m_Lock);
    const int32_t iCount = static_cast<int32_t>(m_Entries.size());
    if (IsFull(static_cast<size_t>(iCount)))
        return -1;
    if (m_bKeepEntries && m_iKeptLimit > 0 && iCount >= m_iKeptLimit)
    {
        // Devices decide how many events a day brings: memory keeps the
        // latest ones, the file keeps them all.
        // The entries a writer has in hand stay until their write is done.
        const int32_t iErasable = m_iWritten - m_iInHand;
        const int32_t iErase = std::min(iErasable, iCount - m_iKeptLimit + 1);
        if (iErase <= 0)
            return -1;
        // Mostly one: the general erase costs an event more than taking the
        // front entry out.
        if (iErase == 1)
            m_Entries.pop_front();
        else
            m_Entries.erase(m_Entries.begin(), m_Entries.begin() + iErase);
        m_iWritten -= iErase;
        m_llErased += iErase;
        // The next to go was made a whole list of events ago, long out of the
        // caches: it is fetched now, while other work goes on, instead of
        // holding up the next event here. Whole: its texts lie past its
        // first cache line, and its room is where new entries go next.
        if (!m_Entries.empty())
        {
            const char* pNext = reinterpret_cast<const char*>(&m_Entries.front());
            for (size_t uiAt = 0; uiAt < sizeof(SDeviceEventEntry); uiAt += 64)
                __builtin_prefetch(pNext + uiAt, 1);
            __builtin_prefetch(pNext + sizeof(SDeviceEventEntry) - 1, 1);
        }
    }
    const uint64_t ullNow = Now();
    if (m_bHaveLast && m_LastEvent.IsSameEvent(event) &&
        m_ullLastTime / FILE_TIME_UNITS_PER_SECOND == ullNow / FILE_TIME_UNITS_PER_SECOND)
        return -1;
    m_bHaveLast = true;
    m_LastEvent.TakeComparedFields(event);
    m_ullLastTime = ullNow;
    // Made in its place from its parts: an entry made empty first is zeroed
    // whole before it is filled.
    m_Entries.emplace_back(++m_iLastSerial, ullNow, event);
    int32_t iIndex = static_cast<int32_t>(m_Entries.size()) - 1;
    if (!bWriteNow)
        return iIndex;
    const int64_t llErasedBefore = m_llErased;
    WritePending(lock, bRolled);
    if (pbRolled)
        *pbRolled = bRolled;
    // Its place now, after a new day erased the entries before it. A history
    // that keeps nothing took it out once written: the place it had.
    if (m_bKeepEntries)
        iIndex -= static_cast<int32_t>(m_llErased - llErasedBefore);
    return iIndex < 0 ? 0 : iIndex;
}

bool CDeviceEventsHistory::HasPendingEntries()
{
    TRACE_FRAME("EH::HPE");
    CMutualExclusionLock lock(&m_Lock);
    return static_cast<int32_t>(m_Entries.size()) > m_iWritten;
}

void CDeviceEventsHistory::WriteMissingEventsToFile()
{
    TRACE_FRAME("EH::WMETF");
    CMutualExclusionLock writeLock(&m_WriteLock);
    CMutualExclusionLock lock(&m_Lock);
    bool bRolled = false;
    WritePending(lock, bRolled);
}

void CDeviceEventsHistory::WritePending(CMutualExclusionLock& lock, bool& bRolled)
{
    TRACE_FRAME("EH::WP");
    // Lines are written with the list unlocked so events keep arriving;
    // only writers (holding m_WriteLock) move m_iWritten or erase. Waiting
    // entries go out in batches, one file write for each day in a batch.
    std::vector<const SDeviceEventEntry*> batch;
    while (m_iWritten < static_cast<int32_t>(m_Entries.size()))
    {
        const int32_t iCount =
            std::min(static_cast<int32_t>(m_Entries.size()) - m_iWritten, EVENT_WRITE_BATCH);
        batch.clear();
        for (auto it = m_Entries.begin() + m_iWritten, itEnd = it + iCount; it != itEnd; ++it)
            batch.push_back(&*it);
        m_iWritten += iCount;
        m_iInHand = iCount;
        lock.Unlock();
        int32_t iRolledAt = -1;
        const int32_t iDone = WriteBatch(batch, iRolledAt);
        lock.TryAgain();
        m_iInHand = 0;
        // Entries erased from the front meanwhile moved m_iWritten with them.
        const int32_t iBatchStart = m_iWritten - iCount;
        // What was not written waits for the next flush instead of being lost.
        m_iWritten = iBatchStart + iDone;
        if (iRolledAt >= 0 && iRolledAt < iDone)
        {
            bRolled = true;
            if (m_bKeepEntries)
            {
                // A kept list holds one day: it starts again with the entry
                // that began the new file.
                const int32_t iErase = iBatchStart + iRolledAt;
                m_Entries.erase(m_Entries.begin(), m_Entries.begin() + iErase);
                m_llErased += iErase;
                m_iWritten -= iErase;
                int32_t iSerial = 0;
                for (SDeviceEventEntry& kept : m_Entries)
                    kept.m_iSerial = ++iSerial;
                m_iLastSerial = iSerial;
            }
        }
        if (iDone < iCount)
            break;
    }
    if (!m_bKeepEntries && m_iWritten > 0)
    {
        m_Entries.erase(m_Entries.begin(), m_Entries.begin() + m_iWritten);
        m_llErased += m_iWritten;
        m_iWritten = 0;
    }
}

int32_t CDeviceEventsHistory::WriteBatch(const std::vector<const SDeviceEventEntry*>& batch, int32_t& iRolledAt)
{
    TRACE_FRAME("EH::WB");
    iRolledAt = -1;
    std::string strBuffer;
    int32_t iBuffered = 0;
    int32_t iDone = 0;
    auto writeBuffer = [&]
    {
        if (!strBuffer.empty() && !m_File.AppendLine(strBuffer))
            return false;
        iDone += iBuffered;
        iBuffered = 0;
        strBuffer.clear();
        return true;
    };
    // Entries of one second share their local time and its text: they are
    // worked out once.
    uint64_t ullSecond = UINT64_MAX;
    SDateTime local;
    bool bLocalValid = false;
    char szTime[SDateTime::TEXT_LENGTH + 1];
    std::string_view svTime;
    // The current date is stored once for each second of entries, not for
    // every line.
    bool bDateStored = false;
    for (const SDeviceEventEntry* pEntry : batch)
    {
        if (m_bWritingDisabled)
            break;
        if (pEntry->m_ullTime / FILE_TIME_UNITS_PER_SECOND != ullSecond)
        {
            ullSecond = pEntry->m_ullTime / FILE_TIME_UNITS_PER_SECOND;
            bDateStored = false;
            bLocalValid = FileTimeToLocalDateTime(pEntry->m_ullTime, local) && local.IsValid();
            if (bLocalValid)
                svTime = std::string_view(szTime, static_cast<size_t>(local.ToText(szTime, sizeof(szTime))));
        }
        if (!bLocalValid)
        {
            // A time no file can take (a broken clock) would hold up every
            // later entry: it is passed over.
            ++iBuffered;
            continue;
        }
        const bool bOtherDay = IsOtherDay(local);
        if (!m_File.IsOpen() || (m_bRollByDate && bOtherDay))
        {
            // The lines so far belong to the file that is open now.
            if (!writeBuffer())
                return iDone;
            const bool bWasOpen = m_File.IsOpen();
            m_CurrentLogDate = local;
            m_File.Close();
            if (!OpenLog())
                return iDone;
            // A new day's file; the first open of a history is no roll.
            if (bWasOpen || bOtherDay)
                iRolledAt = iDone;
        }
        if (!bDateStored)
        {
            m_CurrentLogDate = local;
            bDateStored = true;
        }
        // The local time just found is the line's: not converted twice.
        if (!AppendEventLine(svTime, pEntry->m_Event, strBuffer))
            break;
        ++iBuffered;
    }
    writeBuffer();
    return iDone;
}

bool CDeviceEventsHistory::OpenLog()
{
    TRACE_FRAME("EH::OL");
    WideString wsPath;
    return OpenDayFile(&GetLogFileName, u"Cannot open the events history file", wsPath);
}

int64_t CDeviceEventsHistory::LoadFile()
{
    TRACE_FRAME("EH::LF");
    std::vector<SDeviceEventEntry> loaded;
    // Memory keeps the latest lines of a large file, as it does while logging.
    const size_t uiLimit = m_iKeptLimit > 0 ? static_cast<size_t>(m_iKeptLimit) : SIZE_MAX;
    m_File.ReadLastEntries(loaded, uiLimit, [](std::string_view svLine, SDeviceEventEntry& entry) {
        return ParseEventLine(svLine, entry.m_ullTime, entry.m_Event);
    });
    CMutualExclusionLock lock(&m_Lock);
    // The file's lines come before what still waits to be written; the
    // serials are numbered afresh below.
    const size_t uiCount = loaded.size();
    m_Entries.insert(m_Entries.begin() + m_iWritten, std::make_move_iterator(loaded.begin()),
                     std::make_move_iterator(loaded.end()));
    m_iWritten += static_cast<int32_t>(uiCount);
    int32_t iSerial = 0;
    for (SDeviceEventEntry& entry : m_Entries)
        entry.m_iSerial = ++iSerial;
    m_iLastSerial = iSerial;
    return static_cast<int64_t>(uiCount);
}

bool CDeviceEventsHistory::InitCurrentLog()
{
    TRACE_FRAME("EH::ICL");
    CMutualExclusionLock writeLock(&m_WriteLock);
    m_File.Close();
    {
        CMutualExclusionLock lock(&m_Lock);
        m_iLastSerial = 0;
        m_bKeepEntries = true;
        // Anything logged before start-up finished stays waiting; what is
        // written is today's file.
        m_Entries.erase(m_Entries.begin(), m_Entries.begin() + m_iWritten);
        m_iWritten = 0;
    }
    SDateTime local;
    if (!FileTimeToLocalDateTime(Now(), local))
        return false;
    m_CurrentLogDate = local;
    if (!OpenLog())
        return false;
    LoadFile();
    return true;
}

void CDeviceEventsHistory::HandleConfigurationChange()
{
    TRACE_FRAME("EH::HCC");
    CMutualExclusionLock writeLock(&m_WriteLock);
    m_File.Close();
    m_bWritingDisabled = false;
}

void CDeviceEventsHistory::CloseFile()
{
    TRACE_FRAME("EH::CF");
    CMutualExclusionLock writeLock(&m_WriteLock);
    m_File.Close();
}

bool CDeviceEventsHistory::ReadEventsLogFile(WideStringView wsvPath)
{
    TRACE_FRAME("EH::RELF");
    CMutualExclusionLock writeLock(&m_WriteLock);
    if (!m_File.OpenForReading(wsvPath))
        return false;
    {
        CMutualExclusionLock lock(&m_Lock);
        m_Entries.clear();
        m_iLastSerial = 0;
        m_iWritten = 0;
        m_bKeepEntries = true;
    }
    LoadFile();
    m_File.Close();
    return true;
}

int32_t CDeviceEventsHistory::GetLatestEventsCount()
{
    TRACE_FRAME("EH::GLEC");
    CMutualExclusionLock lock(&m_Lock);
    return static_cast<int32_t>(m_Entries.size());
}

bool CDeviceEventsHistory::GetEventEntry(int32_t iIndex, int32_t& iSerial, uint64_t& ullTime,
                                         SCaptureDeviceEvent& event)
{
    TRACE_FRAME("EH::GEE");
    CMutualExclusionLock lock(&m_Lock);
    if (iIndex < 0 || iIndex >= static_cast<int32_t>(m_Entries.size()))
        return false;
    const SDeviceEventEntry& entry = m_Entries[static_cast<size_t>(iIndex)];
    iSerial = entry.m_iSerial;
    ullTime = entry.m_ullTime;
    event = entry.m_Event;
    return true;
}

bool CDeviceEventsHistory::GetEventEntryTexts(int32_t iIndex, int32_t& iSerial, WideString& wsTime,
                                              WideString& wsTypeName, WideString& wsDeviceName, WideString& wsSubject,
                                              WideString& wsValue, WideString& wsComment)
{
    TRACE_FRAME("EH::GEET");
    uint64_t ullTime = 0;
    SCaptureDeviceEvent event;
    IHasLastDeviceStatus* pProvider = nullptr;
    if (!GetEventEntry(iIndex, iSerial, ullTime, event))
        return false;
    pProvider = GetLastStatusProvider();
    FormatLocalTime(ullTime, wsTime);
    wsTypeName = event.GetTypeDisplayName();
    // The provider is asked without the history's lock: it takes locks of
    // its own.
    CCaptureDeviceStatus status;
    const bool bStatusKnown = pProvider && pProvider->GetLastDeviceStatus(event.DeviceID, status);
    if (bStatusKnown && !status.Name.empty())
        wsDeviceName = status.Name;
    else
        SetDecimal(wsDeviceName, event.DeviceID);
    wsComment = event.Comment;
    GetEventDescription(event, bStatusKnown ? &status : nullptr, pProvider, wsSubject, wsValue);
    return true;
}

void CDeviceEventsHistory::GetEventDescription(const SCaptureDeviceEvent& event, const CCaptureDeviceStatus* pStatus,
                                               IHasLastDeviceStatus* pProvider, WideString& wsSubject,
                                               WideString& wsValue)
{
    TRACE_FRAME("EH::GED");
    const int32_t iType = event.Type;
    const int32_t iIndex = event.Index;
    const int64_t llNumber = static_cast<int64_t>(iIndex) + 1;
    SetDecimal(wsSubject, llNumber);
    if (pStatus)
    {
        WideString wsName;
        bool bFound = false;
        bool bNamed = true;
        int32_t iPortValue = 0;
        if (InList(iType, {2, 3, 4, 5, 6, 7, 9, 11}))
            bFound = pStatus->GetAudioChannelName(iIndex, wsName);
        else if (iType == 10 || InRange(iType, 66, 72) || InRange(iType, 75, 79))
            bFound = pStatus->GetVideoChannelName(iIndex, wsName);
        else if (InRange(iType, 12, 19))
            bFound = pStatus->GetAudioOutChannelName(iIndex, wsName);
        else if (iType == 35 || iType == 36)
            bFound = pStatus->GetInputPort(iIndex, iPortValue, wsName);
        else if (InRange(iType, 52, 55))
            bFound = pStatus->GetSerialPortName(iIndex, wsName);
        else if (iType == 80 || iType == 81)
            bFound = pStatus->GetOutputPort(iIndex, iPortValue, wsName);
        else if (iType == 83 || iType == 84)
            bFound = pProvider && pProvider->GetDeviceFenceName(event.DeviceID, iIndex, wsName);
        else
            bNamed = false;
        if (bNamed)
            NameWithNumber(bFound, wsName, llNumber, wsSubject);
        else if (InRange(iType, 42, 47))
            wsSubject = event.Name;
        else if (!InList(iType, {8, 39, 48, 65, 73, 74, 82}))
            wsSubject.clear();
    }

    char szBuffer[64];
    if (InList(iType, {1, 33, 34, 50, 57, 58, 59, 60, 61, 62, 63, 75}))
        wsValue = event.Value ? u"Yes" : u"No";
    else if (InList(iType, {3, 13, 49, 52, 66, 76}))
        wsValue = event.Value ? u"Enable" : u"Disable";
    else if (InList(iType, {4, 14, 23, 24, 29, 30, 31, 35, 48, 51, 54, 67, 73, 80, 85}))
        wsValue = event.Name;
    else if (InList(iType, {5, 15, 53, 68}))
        wsValue = event.Value ? u"Open" : u"Close";
    else if (InList(iType, {6, 11, 16, 19, 21, 25, 26, 27, 32, 37, 38, 39, 40, 43, 45, 65, 69, 77, 83, 84}))
        wsValue.clear();
    else if (iType == 10)
    {
        WideString wsName;
        const bool bFound = pStatus && event.Value >= INT32_MIN && event.Value <= INT32_MAX &&
                            pStatus->GetAudioChannelName(static_cast<int32_t>(event.Value), wsName);
        NameWithNumber(bFound, wsName, event.Value + 1, wsValue);
    }
    else if (iType == 20 || iType == 22)
    {
        FormatText(szBuffer, sizeof(szBuffer), "%.1f%%", event.DoubleValue * 100);
        wsValue = ToUtf16(szBuffer);
    }
    else if (iType == 28)
    {
        SDateTime dateTime;
        wsValue.clear();
        if (dateTime.FromSecondsSince1970(event.Value))
            dateTime.ToWideString(wsValue);
    }
    else
        SetDecimal(wsValue, event.Value);
}

void CDeviceEventsHistory::CollectDeviceIds(std::set<int32_t>& ids)
{
    TRACE_FRAME("EH::CDI");
    CMutualExclusionLock lock(&m_Lock);
    for (const SDeviceEventEntry& entry : m_Entries)
        ids.insert(entry.m_Event.DeviceID);
}

int32_t CDeviceEventsHistory::ExportSelectedDeviceEvents(WideStringView wsvPath, const std::set<int32_t>& ids)
{
    TRACE_FRAME("EH::ESDE");
    CMutualExclusionLock lock(&m_Lock);
    return CHistoryLogFile::ExportEntries(
        wsvPath, m_Entries, [&](const SDeviceEventEntry& entry) { return ids.count(entry.m_Event.DeviceID) != 0; },
        [](const SDeviceEventEntry& entry, std::string& strLine) {
            return FormatEventLine(entry.m_ullTime, entry.m_Event, strLine);
        });
}

void CDeviceEventsHistory::GetLogFileName(const SDateTime& date, int32_t iDeviceID, WideString& wsName)
{
    TRACE_FRAME("EH::GLFN");
    char szName[64];
    if (iDeviceID >= 1)
        FormatText(szName, sizeof(szName), "DeviceEvents_%d.txt", iDeviceID);
    else
        FormatText(szName, sizeof(szName), "EventsLog_%04d_%02d_%02d.txt", date.m_iYear, date.m_iMonth, date.m_iDay);
    wsName += ToUtf16(szName);
}

bool CDeviceEventsHistory::FormatEventLine(uint64_t ullTime, const SCaptureDeviceEvent& event, std::string& strLine)
{
    TRACE_FRAME("EH::FEL");
    SDateTime local;
    if (!FileTimeToLocalDateTime(ullTime, local) || !local.IsValid())
        return false;
    char szTime[SDateTime::TEXT_LENGTH + 1];
    const int iTime = local.ToText(szTime, sizeof(szTime));
    strLine.clear();
    return AppendEventLine(std::string_view(szTime, static_cast<size_t>(iTime)), event, strLine);
}

bool CDeviceEventsHistory::AppendEventLine(std::string_view svLocalTime, const SCaptureDeviceEvent& event,
                                           std::string& strLines)
{
    TRACE_FRAME("EH::AEL");
    const size_t uiStart = strLines.size();
    strLines += svLocalTime;
    strLines += ' ';
    // The attributes come with every control character as a reference: none
    // may reach the file raw.
    if (!event.AppendXMLTextUtf8(strLines))
    {
        strLines.resize(uiStart);
        return false;
    }
    strLines += "\r\n";
    return true;
}

bool CDeviceEventsHistory::ParseEventLine(std::string_view svLine, uint64_t& ullTime, SCaptureDeviceEvent& event)
{
    TRACE_FRAME("EH::PEL");
    if (svLine.size() <= static_cast<size_t>(SDateTime::TEXT_LENGTH))
        return false;
    uint64_t ullUtc = 0;
    if (!CHistoryLogFile::ParseLineTime(svLine, ullUtc))
        return false;
    WideString wsAttributes;
    std::string_view svAttributes = svLine.substr(SDateTime::TEXT_LENGTH + 1 <= svLine.size() ? SDateTime::TEXT_LENGTH + 1
                                                                                                : svLine.size());
    int32_t iErrorPosition = -1;
    Utf8ToUtf16String(svAttributes, wsAttributes, &iErrorPosition);
    if (iErrorPosition >= 0)
        return false;
    SCaptureDeviceEvent read;
    if (!read.FromXMLText(wsAttributes))
        return false;
    ullTime = ullUtc;
    event = read;
    return true;
}
