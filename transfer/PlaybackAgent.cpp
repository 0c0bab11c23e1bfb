/*
 * Plays one recording set to a monitor as a chain of scheduled tasks. ReadNextFrame loads a frame
 * on the storage scheduler, SendNextPacket cuts it into pieces on the sending scheduler,
 * HandleData continues when a packet completes, and AdvanceFrame works out the delay before the
 * next read. m_Mutex guards the state the tasks and commands share, but is released around file
 * reads and hub calls, so m_bPositionChanged, m_bReading and m_bPacketInFlight tell each side what
 * happened meanwhile. Initialize must succeed before Start has an effect, and each pending task or
 * packet holds a reference.
 */
#include "transfer/PlaybackAgent.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/MonitorMessage.h"
#include "storage/LocationHistoryReader.h"

#include <climits>
#include <cmath>

namespace
{
// Delays and durations here are in microseconds, so a failed read is tried again after one second.
constexpr int64_t RETRY_DELAY = 1000000;
constexpr int64_t SEND_RETRY_DELAY = 100000;
constexpr int64_t NEXT_PIECE_DELAY = 100;
constexpr int64_t MINIMUM_READ_DELAY = 100;
// Ten seconds between looks at whether the index has grown.
constexpr int64_t GROWTH_CHECK_PERIOD = 10000000;
// Caps what one long gap between timed frames adds to the nominal clock: a 30 second hole in a
// recording counts as one second.
constexpr uint64_t LONGEST_FRAME_DURATION = 1000000;
// Upper bound for m_llBudget, the lead over real time that AdvanceFrame tolerates before it waits
// out the excess in full.
constexpr int64_t MAX_SEND_AHEAD = 1000000;
constexpr int32_t MIN_PACKET_DATA_SIZE = 300;
constexpr int32_t MAX_PACKET_DATA_SIZE = 1300;
// Bits in a packet's flags; a frame that fits one packet carries both, giving 3.
constexpr uint32_t PIECE_FIRST = 1;
constexpr uint32_t PIECE_LAST = 2;

bool IsWhiteSpace(char16_t wc)
{
    return wc == u' ' || (wc >= u'\t' && wc <= u'\r');
}

// Only the first letter counts: "true" and "Yes" are true, while "1" and an empty text are false.
bool ParseBoolText(const WideString& wsText)
{
    return !wsText.empty() && (wsText[0] == u'T' || wsText[0] == u'Y' || wsText[0] == u't' || wsText[0] == u'y');
}

bool ChildText(const CXMLElement& root, const char16_t* wszName, WideString& wsText)
{
    CXMLElement child = root.GetChild(wszName);
    return child.IsValid() && child.GetText(wsText);
}
} // namespace

// Reads a comma separated list and keeps the positive 32-bit values in order, duplicates included.
// Items that do not fit are dropped without failing the list: "12, -3,abc,4x5" gives 12 and 4 and
// returns 2. The result is the number kept, so 0 means nothing usable.
int32_t ParseIntegerList(WideStringView wsvText, std::vector<uint32_t>& ids)
{
    TRACE_FRAME("PIL");
    ids.clear();
    size_t i = 0;
    const size_t uiLength = wsvText.size();
    while (true)
    {
        while (i < uiLength && IsWhiteSpace(wsvText[i]))
            ++i;
        bool bNegative = false;
        if (i < uiLength && (wsvText[i] == u'+' || wsvText[i] == u'-'))
        {
            bNegative = wsvText[i] == u'-';
            ++i;
        }
        // Saturates instead of wrapping: anything past 31 bits is refused.
        uint64_t ullValue = 0;
        bool bDigits = false;
        while (i < uiLength && wsvText[i] >= u'0' && wsvText[i] <= u'9')
        {
            bDigits = true;
            // Growth stops at 21474836479 at most, which fits 64 bits easily; further digits are
            // still consumed so that the item ends where its digits end.
            if (ullValue <= INT32_MAX)
                ullValue = ullValue * 10 + static_cast<uint64_t>(wsvText[i] - u'0');
            ++i;
        }
        if (bDigits && !bNegative && ullValue > 0 && ullValue <= INT32_MAX)
            ids.push_back(static_cast<uint32_t>(ullValue));
        // Whatever follows the digits is skipped up to the next comma, which is why "4x5" counts
        // as 4 and not as two numbers.
        const size_t uiComma = wsvText.find(u',', i);
        if (uiComma == WideStringView::npos)
            break;
        i = uiComma + 1;
    }
    return static_cast<int32_t>(ids.size());
}

CPlaybackAgent::CPlaybackAgent() : m_pLocations(new CLocationHistoryReader())
{
    TRACE_FRAME("PA::PA");
}

CPlaybackAgent::~CPlaybackAgent()
{
    TRACE_FRAME("PA::~PA");
    // Close comes first because it still needs the schedulers to remove tasks, and the location
    // reader to close it.
    Close();
    AssignSticky(&m_pStorageScheduler, nullptr);
    AssignSticky(&m_pSendingScheduler, nullptr);
    AssignSticky(&m_pHub, nullptr);
    delete m_pLocations;
}

// A size outside 300 to 1300 is ignored and the earlier one stays; the caller is not told. A new
// size applies from the next piece, even in the middle of a frame.
void CPlaybackAgent::SetMaximumPacketDataSize(int32_t iSize)
{
    TRACE_FRAME("PA::SMPDS");
    CMutualExclusionLock lock(m_Mutex);
    if (iSize >= MIN_PACKET_DATA_SIZE && iSize <= MAX_PACKET_DATA_SIZE)
        m_iMaximumPacketDataSize = iSize;
}

// Takes effect at the next Initialize, where the description decides whether a key is needed and
// m_Key is built. A recording already open keeps the key it has.
void CPlaybackAgent::SetEncryption(bool bEnable, const WideString& wsKey)
{
    TRACE_FRAME("PA::SE");
    m_bEncryptionEnabled = bEnable;
    m_wsEncryptionKey = wsKey;
}

// Both schedulers come from the hub and are replaced with it. With a null hub they are dropped
// too, and the scheduling methods then do nothing, so a started agent neither reads nor sends.
void CPlaybackAgent::SetHub(IMessagingHub* pHub)
{
    TRACE_FRAME("PA::SH");
    AssignSticky(&m_pHub, pHub);
    AssignSticky(&m_pStorageScheduler, pHub ? pHub->GetStorageScheduler() : nullptr);
    AssignSticky(&m_pSendingScheduler, pHub ? pHub->GetSendingScheduler() : nullptr);
}

// The connection pointer serves only for comparison in IsCreator; no reference is taken on it
// here.
void CPlaybackAgent::SetCreator(const void* pConnection, const WideString& wsUserName)
{
    TRACE_FRAME("PA::SC");
    m_pCreatorConnection = pConnection;
    m_wsCreatorUser = wsUserName;
}

bool CPlaybackAgent::IsCreator(const void* pConnection, const WideString& wsUserName) const
{
    TRACE_FRAME("PA::IC");
    // The server itself steers every agent.
    if (!pConnection)
        return true;
    if (pConnection == m_pCreatorConnection)
        return true;
    // The same user on another connection may steer the agent too. Empty names are excluded, since
    // otherwise every connection without a user name would match an agent made by another such
    // connection.
    return !wsUserName.empty() && wsUserName == m_wsCreatorUser;
}

int32_t CPlaybackAgent::GetState()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iState;
}

int32_t CPlaybackAgent::GetFrameNumber()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iFrameNumber;
}

int32_t CPlaybackAgent::GetRecordCount()
{
    CMutualExclusionLock lock(m_Mutex);
    // The count is capped at INT32_MAX wherever it is set, so the cast loses nothing.
    return static_cast<int32_t>(m_llRecordCount);
}

void CPlaybackAgent::LogIndexProblem(const char16_t* wszText, int64_t llRecord)
{
    TRACE_FRAME("PA::LIP");
    // Once per recording: a damaged index would otherwise log every second.
    if (m_bIndexProblemLogged || !IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
        return;
    // Set only after the level test, so a problem that was not logged does not use up the
    // recording's one message. Initialize clears it for the next recording.
    m_bIndexProblemLogged = true;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementWString(message, u"Directory", m_wsDirectory);
    AppendParameterElementWString(message, u"Name", m_wsName);
    AppendParameterElementInt64(message, u"Record", llRecord);
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
}

// Loads the ".mfd" description and derives from it the extension, start time, key, channels and
// budget. Fields are filled as they are read, so a false result can leave some of them already
// changed.
bool CPlaybackAgent::ReadMediaFileDescription(const WideString& wsFolder, const WideString& wsName)
{
    TRACE_FRAME("PA::RMFD");
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wsFolder + wsName + u".mfd");
    if (!root.IsValid())
        return false;
    WideString wsText;
    m_bLocalDevice = root.GetAttribute(u"kzt:LocalDevice", wsText) && ParseBoolText(wsText);
    // The extension names a file beside the description: nothing else.
    if (!ChildText(root, u"kzt:MediaFileExtension", m_wsExtension) || !IsPlainFileName(wsName + m_wsExtension))
        return false;
    int32_t iDeviceID = 0;
    if (CXMLElement device = root.GetChild(u"kzt:DeviceID"); device.IsValid() && device.GetTextInt(iDeviceID))
        m_iDescriptionDeviceID = iDeviceID;
    if (!ChildText(root, u"kzt:StartingTime", wsText) || !ParseDateTimeText(wsText, &m_StartTime) ||
        !m_StartTime.IsValid())
        return false;
    // Only the location lookup uses this time, so a failed conversion does not stop the recording
    // from playing.
    if (!LocalDateTimeToFileTime(m_ullStartFileTime, m_StartTime))
        m_ullStartFileTime = 0;
    m_bEncrypted = false;
    if (CXMLElement encryption = root.GetChild(u"kzt:Encryption"); encryption.IsValid())
        m_bEncrypted = encryption.GetAttribute(u"kzt:Enable", wsText) && ParseBoolText(wsText);
    m_Key.clear();
    if (m_bEncrypted)
    {
        // An encrypted set is refused unless encryption is enabled and a key is present; otherwise
        // undecoded bytes would be sent as media.
        if (!m_bEncryptionEnabled || m_wsEncryptionKey.empty())
            return false;
        m_Key = ToUtf8(m_wsEncryptionKey);
        if (m_Key.empty())
            return false;
    }
    m_ullKeyPosition = 0;
    m_AudioChannel = SAudioChannelParameters();
    m_VideoChannel = SVideoChannelParameters();
    m_bHasAudioChannel = m_AudioChannel.Read(root);
    m_bHasVideoChannel = m_VideoChannel.Read(root);
    m_iAudioBitrate = m_bHasAudioChannel ? m_AudioChannel.Bitrate : 0;
    if (m_bHasVideoChannel)
    {
        m_iFrameRate = m_VideoChannel.FrameRate;
        m_iVideoBitrate = m_VideoChannel.Bitrate;
    }
    // Summed in 64 bits so that two large bitrates cannot overflow. With audio 64000 and video
    // 1984000 the total is 2048000 and the budget 128000 microseconds; totals below 262144 hit the
    // cap of one second. A budget of 0 marks a missing bitrate for Initialize to settle.
    const int64_t llTotal = int64_t(m_iAudioBitrate) + m_iVideoBitrate;
    // Without a bitrate the budget is the largest; whether the set can be
    // paced at all is decided once the index tells if it has times.
    m_llBudget = llTotal > 0 ? std::min<int64_t>(262144000000LL / llTotal, MAX_SEND_AHEAD) : 0;
    return true;
}

bool CPlaybackAgent::OpenIndexFile()
{
    TRACE_FRAME("PA::OIF");
    const WideString wsBase = m_wsFolder + m_wsName;
    if (!OpenMediaIndexFile(wsBase, m_IndexFile, m_iIndexVersion))
        return false;
    m_wsIndexPath = wsBase + (m_iIndexVersion == 0 ? u".index" : u".mif");
    // Version 0, the ".index" form, has no times, so seeking by time is refused for it and pacing
    // falls back on frame rate or bitrate.
    m_bTimed = m_iIndexVersion != 0;
    uint64_t ullLastWrite = 0;
    if (GetFileTimes(m_wsIndexPath, nullptr, nullptr, &ullLastWrite))
        FileTimeToLocalDateTime(ullLastWrite, m_IndexFileTime);
    const uint64_t ullSize = m_IndexFile.GetSize();
    const uint64_t ullCount = SMediaIndexRecord::GetRecordCount(m_iIndexVersion, ullSize);
    // An incomplete record at the end, as a recording in progress can have, is only logged;
    // opening goes on.
    if (ullSize > uint64_t(SMediaIndexRecord::GetHeaderSize(m_iIndexVersion)) &&
        (ullSize - SMediaIndexRecord::GetHeaderSize(m_iIndexVersion)) % SMediaIndexRecord::GetRecordSize(m_iIndexVersion))
        LogIndexProblem(u"Playback index size is not a whole number of records", int64_t(ullCount));
    // Capped because frame numbers are passed around as int32_t.
    m_llRecordCount = static_cast<int64_t>(std::min<uint64_t>(ullCount, INT32_MAX));
    m_llIndexRecord = 0;
    return true;
}

// Moves the index file and m_llIndexRecord together. m_llIndexRecord is the number of the record
// the next read should return, and ReadNextFrame uses it to restore the file position after a
// failed read, so the two must not drift apart.
bool CPlaybackAgent::PositionIndex(int64_t llRecord)
{
    TRACE_FRAME("PA::PI");
    if (llRecord < 0 || llRecord > INT32_MAX)
        return false;
    m_llIndexRecord = llRecord;
    return m_IndexFile.SetPosition(SMediaIndexRecord::GetRecordOffset(m_iIndexVersion, uint64_t(llRecord)));
}

// Reads one record out of turn and leaves the index file behind it. Initialize and a completed
// search in FindTime therefore position the index again before playback continues.
bool CPlaybackAgent::ReadIndexRecordAt(int64_t llRecord, SMediaIndexRecord& record)
{
    TRACE_FRAME("PA::RIRA");
    if (!PositionIndex(llRecord))
        return false;
    record = SMediaIndexRecord();
    record.m_iVersion = m_iIndexVersion;
    if (!record.Read(&m_IndexFile))
        return false;
    m_llIndexRecord = llRecord + 1;
    return true;
}

// Makes the record at the index position the current frame and moves the media file to its start.
// The index then stands one record ahead, which ReadNextFrame needs: a frame's size is the
// distance to the next record's position. With positions 1000 and 1500 the frame loaded next is
// 500 bytes. Current and next are set equal because the following record has not been read yet.
bool CPlaybackAgent::ReadIndexAndSetMediaPosition()
{
    TRACE_FRAME("PA::RIASMP");
    SMediaIndexRecord record;
    record.m_iVersion = m_iIndexVersion;
    if (!record.Read(&m_IndexFile))
        return false;
    ++m_llIndexRecord;
    m_iCurrentType = record.m_iKind;
    m_ullCurrentPosition = record.m_ullPosition;
    m_ullCurrentTime = record.m_ullTime;
    m_ullNextPosition = record.m_ullPosition;
    m_ullNextTime = record.m_ullTime;
    // A new position: what was left of a frame is not sent.
    m_ullRemaining = 0;
    if (!m_MediaFile.SetPosition(record.m_ullPosition))
        return false;
    // The key repeats over the media file from byte 0, so its phase follows from the position: at
    // 1003 with a 16-byte key decryption starts at key byte 11.
    if (!m_Key.empty())
        m_ullKeyPosition = record.m_ullPosition % m_Key.size();
    if (m_bTimed)
        m_ullFrameSize = record.m_uiSize;
    return true;
}

// Opens a recording set and leaves the agent stopped at its first frame. The description comes
// first because it gives the key, extension and budget, then the index, which tells whether a set
// without bitrate can be paced. SelectNextMediaFile passes the agent's own strings as arguments,
// so the later steps work from the members. An index without a readable first record fails.
bool CPlaybackAgent::Initialize(const WideString& wsDirectory, const WideString& wsFolder, const WideString& wsName)
{
    TRACE_FRAME("PA::I");
    if (ParseIntegerList(m_wsMonitorsChain, m_Route) < 1)
        return false;
    m_wsDirectory = wsDirectory;
    m_wsFolder = wsFolder;
    AppendPathSeparator(m_wsFolder);
    m_wsName = wsName;
    m_bIndexProblemLogged = false;
    if (!ReadMediaFileDescription(m_wsFolder, m_wsName))
        return false;
    m_IndexFile.Close();
    m_MediaFile.Close();
    if (!OpenIndexFile())
        return false;
    if (m_llBudget <= 0)
    {
        // Devices that report no bitrate still record timed indexes, which
        // pace by their times alone: those play with the largest budget.
        // An index without times has nothing else to pace by.
        if (!m_bTimed)
            return false;
        m_llBudget = MAX_SEND_AHEAD;
    }
    const int64_t llHeader = CFileAccess::ReadWholeFile(m_wsFolder + m_wsName + u".header", m_Header);
    // Only a negative result counts as missing; an empty header file means no header and does not
    // lead to the fallback below. The content of a header file is used as it stands, without
    // decryption.
    const bool bHeaderMissing = llHeader < 0;
    if (llHeader <= 0)
        m_Header.Free();
    else
        m_Header.Reallocate(static_cast<uint64_t>(llHeader));
    m_wsMediaPath = m_wsFolder + m_wsName + m_wsExtension;
    if (!m_MediaFile.Open(m_wsMediaPath, FILE_MODE_READ, true))
        return false;
    m_ullMediaFileSize = m_MediaFile.GetSize();
    m_ullFirstTime = m_ullLastTime = m_ullDuration = 0;
    // With fewer than two records there is no span to measure, and the duration stays 0.
    if (m_llRecordCount >= 2)
    {
        SMediaIndexRecord last;
        if (ReadIndexRecordAt(m_llRecordCount - 1, last))
            m_ullLastTime = last.m_ullTime;
    }
    // The look at the last record moved the index, so it goes back to record 0 before the first
    // frame is made current.
    if (!PositionIndex(0) || !ReadIndexAndSetMediaPosition())
        return false;
    m_iFrameNumber = 0;
    m_ullFirstTime = m_ullNextTime = m_ullCurrentTime;
    // The test keeps the unsigned subtraction from wrapping when the times do not increase.
    if (m_ullFirstTime < m_ullLastTime)
        m_ullDuration = m_ullLastTime - m_ullFirstTime;
    // A reader per recording: a second Open would add to what it holds.
    delete m_pLocations;
    m_pLocations = new CLocationHistoryReader();
    if (m_bSendLocations)
        m_pLocations->Open(m_wsFolder, m_iDescriptionDeviceID);
    // The cap bounds both the allocation and the cast to int. If the first frame starts at 64,
    // bytes 0 to 63 become the header.
    if (bHeaderMissing && m_ullCurrentPosition > 0 && m_ullCurrentPosition <= PLAYBACK_MAX_FRAME_SIZE)
    {
        // The bytes before the first frame are the stream header.
        const int iSize = static_cast<int>(m_ullCurrentPosition);
        bool bRead = m_Header.Reallocate(static_cast<uint64_t>(iSize)) && m_MediaFile.SetPosition(0) &&
                     m_MediaFile.Read(m_Header.GetData(), iSize) == iSize;
        if (bRead && !m_Key.empty())
        {
            // These bytes start at the beginning of the file, where the key does too.
            m_ullKeyPosition = 0;
            Decrypt(m_Header.GetData(), static_cast<uint64_t>(iSize));
        }
        if (!bRead)
            m_Header.Free();
        // The media file must stand at the first frame again whether or not the header was read,
        // and the key phase with it, or the first frame would be read from the wrong place or
        // decoded wrongly.
        if (!m_MediaFile.SetPosition(m_ullCurrentPosition))
            return false;
        if (!m_Key.empty())
            m_ullKeyPosition = m_ullCurrentPosition % m_Key.size();
    }
    m_iState = pasStopped;
    // Makes the first Start schedule a read instead of trying to resume a half-sent frame.
    m_bPositionChanged = true;
    m_GrowthWatch.Start();
    InitializePacketInfo();
    return true;
}

// Fills the packet fields that stay the same from frame to frame. Both structures point into
// m_Route and do not copy it, so this has to run again whenever the route is rebuilt, as it does
// at the end of Initialize.
void CPlaybackAgent::InitializePacketInfo()
{
    TRACE_FRAME("PA::IPI");
    m_PacketInfo = SPlaybackPacketInfo();
    m_PacketInfo.m_iDeviceID = m_iDeviceID;
    m_PacketInfo.m_iChannelIndex = m_iPlaybackID;
    m_PacketInfo.m_iRouteCount = static_cast<int32_t>(m_Route.size());
    m_PacketInfo.m_puiRoute = m_Route.data();
    m_PacketInfo.m_uiPlaybackWord2 = static_cast<uint32_t>(m_llRecordCount);
    m_PacketInfo.m_uiPlaybackWord3 = static_cast<uint32_t>(m_ullMediaFileSize);
    m_PacketInfo.m_bySource = static_cast<uint8_t>(m_iStorageHostType);
    m_LocationInfo = SPlaybackListInfo();
    m_LocationInfo.m_iRouteCount = m_PacketInfo.m_iRouteCount;
    m_LocationInfo.m_puiRoute = m_Route.data();
    m_LocationInfo.m_iChannelIndex = m_iPlaybackID;
    m_LocationInfo.m_cSource = static_cast<int8_t>(m_iStorageHostType);
}

// Applies the key by XOR in place and carries the key position over to the next call, so bytes
// must pass in file order and every move of the media file must set m_ullKeyPosition anew. With a
// 3-byte key at position 2, two bytes use key bytes 2 and 0.
void CPlaybackAgent::Decrypt(uint8_t* pData, uint64_t ullLength)
{
    const size_t uiKeyLength = m_Key.size();
    if (uiKeyLength == 0)
        return;
    for (uint64_t i = 0; i < ullLength; ++i)
    {
        pData[i] ^= static_cast<uint8_t>(m_Key[m_ullKeyPosition]);
        if (++m_ullKeyPosition >= uiKeyLength)
            m_ullKeyPosition = 0;
    }
}

void CPlaybackAgent::RemoveTasks()
{
    TRACE_FRAME("PA::RT");
    // Each removal calls the abort routine, which drops the task's reference;
    // the caller holds one of its own.
    if (m_pStorageScheduler)
        while (m_pStorageScheduler->RemoveTasks(nullptr, &TaskReadNextFrame, this, 0))
        {
        }
    // Frame pieces and location packets are separate tasks on the sending scheduler, and both must
    // go: a location task left behind would set the old frame's sending going again.
    if (m_pSendingScheduler)
    {
        while (m_pSendingScheduler->RemoveTasks(nullptr, &TaskSendNextPacket, this, 0))
        {
        }
        while (m_pSendingScheduler->RemoveTasks(nullptr, &TaskSendLocationPacket, this, 0))
        {
        }
    }
}

// Stands in for the task routine when a task is removed before it runs. Either this or the routine
// itself releases the reference taken at scheduling, so each task gives it back once.
void CPlaybackAgent::TaskAbort(IScheduler*, void* pParameter, int32_t)
{
    static_cast<CPlaybackAgent*>(pParameter)->Release();
}

void CPlaybackAgent::TaskReadNextFrame(IScheduler*, void* pParameter, int32_t, bool*)
{
    CPlaybackAgent* pAgent = static_cast<CPlaybackAgent*>(pParameter);
    pAgent->ReadNextFrame();
    // Comes last, since this may be the final reference and the agent may be gone afterwards.
    pAgent->Release();
}

void CPlaybackAgent::TaskSendNextPacket(IScheduler*, void* pParameter, int32_t, bool*)
{
    CPlaybackAgent* pAgent = static_cast<CPlaybackAgent*>(pParameter);
    pAgent->SendNextPacket();
    pAgent->Release();
}

void CPlaybackAgent::TaskSendLocationPacket(IScheduler*, void* pParameter, int32_t, bool*)
{
    CPlaybackAgent* pAgent = static_cast<CPlaybackAgent*>(pParameter);
    {
        // The inner scope lets go of the mutex before Release, which may destroy the agent and the
        // mutex with it.
        CMutualExclusionLock lock(pAgent->m_Mutex);
        pAgent->SendCurrentLocationPacket();
    }
    pAgent->Release();
}

// Queues ReadNextFrame on the storage scheduler. The wait watch runs from here until the read
// begins, so the delay itself counts as elapsed real time in the pacing.
void CPlaybackAgent::ScheduleRead(const char* szName, int64_t llDelay)
{
    TRACE_FRAME("PA::SR");
    if (!m_pStorageScheduler)
        return;
    // Taken before Schedule, because the task may run and release on another thread before
    // Schedule returns. If scheduling fails the reference is given back below.
    AddRef();
    m_WaitWatch.Start();
    if (!m_pStorageScheduler->Schedule(llDelay, szName, nullptr, &TaskReadNextFrame, &TaskAbort, this, 0))
        Release();
}

// Queues the next piece of the current frame. No wait is measured here: the processing watch,
// running from the read until AdvanceFrame, already covers the time spent sending.
void CPlaybackAgent::ScheduleSendNextPacket()
{
    TRACE_FRAME("PA::SSNP");
    if (!m_pSendingScheduler)
        return;
    AddRef();
    if (!m_pSendingScheduler->Schedule(NEXT_PIECE_DELAY, "send playback packet", nullptr, &TaskSendNextPacket,
                                       &TaskAbort, this, 0))
        Release();
}

// Loads the current frame, whose end is known only from the record after it, and starts sending
// it. If the next record or the bytes are not there yet, it restores the positions and tries again
// a second later, which is also how playback follows a growing recording.
void CPlaybackAgent::ReadNextFrame()
{
    TRACE_FRAME("PA::RNF");
    CMutualExclusionLock lock(m_Mutex);
    if (m_iState == pasClosed)
        return;
    m_WaitWatch.Stop();
    m_ullElapsedReal += static_cast<uint64_t>(std::max<int64_t>(m_WaitWatch.GetElapsedMicroseconds(), 0));
    // Cleared at the start, so that finding it set later means a command moved the position during
    // this read.
    m_bPositionChanged = false;
    m_bReading = true;
    m_ProcessingWatch.Start();
    // The files are read only on the storage thread, where the commands run
    // too; the lock is not held over the reads.
    lock.Unlock();

    // Takes the lock again and schedules another try, but only if the agent still plays and no
    // command has moved the position; the frame to retry would no longer be the wanted one.
    auto retry = [&](const char* szName) {
        lock.TryAgain();
        if (m_iState == pasPlaying && !m_bPositionChanged)
            ScheduleRead(szName, RETRY_DELAY);
        m_bReading = false;
    };

    SMediaIndexRecord record;
    record.m_iVersion = m_iIndexVersion;
    // A failed read may have consumed part of a record, so the file is set back to the start of
    // that record for the next try.
    if (!record.Read(&m_IndexFile))
    {
        // The end of the index so far: a recording in progress grows.
        m_IndexFile.SetPosition(SMediaIndexRecord::GetRecordOffset(m_iIndexVersion, uint64_t(m_llIndexRecord)));
        if (m_GrowthWatch.GetElapsedMicroseconds() >= GROWTH_CHECK_PERIOD)
        {
            // Called without the lock held; CheckCurrentFile takes it itself for the packet
            // fields.
            CheckCurrentFile();
            m_GrowthWatch.Start();
        }
        retry("re-read next frame (1)");
        return;
    }
    ++m_llIndexRecord;
    // A smaller position would make the unsigned frame size wrap to a huge number. The bad record
    // is already consumed, so the retry goes on with the one after it: positions 1000, 900, 1500
    // end in a 500-byte frame from 1000.
    if (record.m_ullPosition < m_ullCurrentPosition)
    {
        LogIndexProblem(u"Playback index position goes back", m_llIndexRecord - 1);
        retry("re-read next frame (2)");
        return;
    }
    m_NextRecord = record;
    m_ullNextPosition = record.m_ullPosition;
    // Must come before m_ullNextTime is overwritten: the time that was next belongs to the frame
    // being loaded now. After a seek both are equal and the frame keeps its own time.
    m_ullCurrentTime = m_ullNextTime;
    m_ullNextTime = record.m_ullTime;
    m_ullFrameSize = m_ullNextPosition - m_ullCurrentPosition;

    bool bRead = true;
    if (m_ullFrameSize > 0)
    {
        // The known size may be out of date in a growing recording, so it is asked again before
        // the frame is judged to lie past the end.
        if (m_ullNextPosition > m_ullMediaFileSize)
            m_ullMediaFileSize = m_MediaFile.GetSize();
        // A frame past the media file's end or above the cap is a read
        // failure: nothing is allocated for it.
        if (m_ullFrameSize > PLAYBACK_MAX_FRAME_SIZE || m_ullNextPosition > m_ullMediaFileSize)
        {
            // The index already stands two records past the frame: for frame 5, record 6 has been
            // read and m_llIndexRecord is 7.
            LogIndexProblem(u"Playback frame size out of bounds", m_llIndexRecord - 2);
            bRead = false;
        }
        else if (!m_Frame.Reserve(m_ullFrameSize))
            bRead = false;
        else if (m_MediaFile.Read(m_Frame.GetData(), static_cast<int>(m_ullFrameSize)) !=
                 static_cast<int>(m_ullFrameSize))
            bRead = false;
        else
            Decrypt(m_Frame.GetData(), m_ullFrameSize);
    }
    if (m_GrowthWatch.GetElapsedMicroseconds() >= GROWTH_CHECK_PERIOD)
    {
        CheckCurrentFile();
        m_GrowthWatch.Start();
    }
    if (!bRead)
    {
        // The same frame is tried again: the index goes back to the record
        // after it, the media file to its start.
        m_llIndexRecord -= 1;
        m_IndexFile.SetPosition(SMediaIndexRecord::GetRecordOffset(m_iIndexVersion, uint64_t(m_llIndexRecord)));
        // The next try copies m_ullNextTime into m_ullCurrentTime again, so it has to hold this
        // frame's time and not that of the following record.
        m_ullNextTime = m_ullCurrentTime;
        m_MediaFile.SetPosition(m_ullCurrentPosition);
        if (!m_Key.empty())
            m_ullKeyPosition = m_ullCurrentPosition % m_Key.size();
        retry("re-read next frame (3)");
        return;
    }

    lock.TryAgain();
    if (m_iState == pasClosed)
    {
        m_bReading = false;
        return;
    }
    m_ullRemaining = m_ullFrameSize;
    m_pSendPointer = m_Frame.GetData();
    // Recorded video and audio go out under their playback types; other kinds pass unchanged.
    int32_t iType = m_iCurrentType;
    if (iType == PLAYBACK_MEDIA_VIDEO)
        iType = PLAYBACK_MEDIA_PLAYBACK_VIDEO;
    else if (iType == PLAYBACK_MEDIA_AUDIO)
        iType = PLAYBACK_MEDIA_PLAYBACK_AUDIO;
    m_PacketInfo.m_iChannelType = iType;
    m_PacketInfo.m_uiPlaybackWord1 = static_cast<uint32_t>(m_iFrameNumber);
    m_PacketInfo.m_uiPlaybackWord4 = static_cast<uint32_t>(m_iCommandIndex);
    m_PacketInfo.m_ullTime = m_ullCurrentTime;
    m_LocationInfo.m_uiListWord = static_cast<uint32_t>(m_iCommandIndex);
    // When a location packet is queued, the frame waits for it: the location's completion, or its
    // failure, schedules the first piece. Scheduling here as well would send the frame twice over.
    if (m_bSendLocations && SendLocationPacket())
        return;
    m_bReading = false;
    ScheduleSendNextPacket();
}

// Queues the location nearest to the frame's time, and returns false when there is none or it
// cannot be queued, so that the caller sends the frame directly.
bool CPlaybackAgent::SendLocationPacket()
{
    TRACE_FRAME("PA::SLP");
    // File times count in 100 nanosecond units and the index in microseconds, hence the factor 10:
    // a frame two seconds after the first adds 20000000.
    const uint64_t ullTime = m_ullStartFileTime + (m_ullCurrentTime - m_ullFirstTime) * 10;
    SLocationFix fix;
    const bool bFound = m_pLocations->FindNearestLocation(ullTime, fix);
    // Must be clear before the location packet completes, because HandleData schedules nothing
    // while it is set.
    m_bReading = false;
    if (!bFound || !m_pSendingScheduler)
        return false;
    // Assigns only the base part with the fix, leaving the route and channel fields from
    // InitializePacketInfo in place.
    static_cast<SLocationFix&>(m_LocationInfo) = fix;
    m_LocationInfo.m_iDeviceID = m_iDeviceID;
    AddRef();
    if (!m_pSendingScheduler->Schedule(0, "send location playback packet", nullptr, &TaskSendLocationPacket,
                                       &TaskAbort, this, 0))
    {
        Release();
        return false;
    }
    return true;
}

// Sends one piece of the current frame, or moves on once nothing remains. The following piece is
// normally scheduled by HandleData when this packet completes, so at most a packet at a time is
// meant to be under way.
void CPlaybackAgent::SendNextPacket()
{
    TRACE_FRAME("PA::SNP");
    CMutualExclusionLock lock(m_Mutex);
    if (!m_pHub || !m_Frame.GetData() || m_iState == pasClosed)
        return;
    if (m_ullRemaining < 1)
    {
        AdvanceFrame();
        return;
    }
    const int32_t iRouteCount = static_cast<int32_t>(m_Route.size());
    // Asked before a packet is allocated; while the monitor cannot take more, the same piece is
    // tried again every 100 milliseconds.
    if (!m_pHub->IsMonitorAvailableForPlayback(reinterpret_cast<const int32_t*>(m_Route.data()), iRouteCount))
    {
        AddRef();
        if (!m_pSendingScheduler->Schedule(SEND_RETRY_DELAY, "try to send playback packet", nullptr,
                                           &TaskSendNextPacket, &TaskAbort, this, 0))
            Release();
        return;
    }
    const uint64_t ullPiece = std::min<uint64_t>(static_cast<uint64_t>(m_iMaximumPacketDataSize), m_ullRemaining);
    m_PacketInfo.m_pPayload = m_pSendPointer;
    m_PacketInfo.m_iPayloadLength = static_cast<int32_t>(ullPiece);
    // A frame of 3000 bytes at a packet size of 1300 goes as 1300, 1300 and 400 bytes with flags
    // 1, 0 and 2.
    m_PacketInfo.m_uiFlags = (m_ullRemaining == m_ullFrameSize ? PIECE_FIRST : 0) |
                             (ullPiece == m_ullRemaining ? PIECE_LAST : 0);
    const bool bTaken = SendCurrentMediaPacket();
    // The mutex was released during the send, so a seek may have come in between. The piece
    // counters then belong to the old frame and are left alone, and a read at the new position is
    // scheduled unless the packet's completion will do it.
    if (m_bPositionChanged)
    {
        if (m_iState == pasPlaying && !m_bPacketInFlight && !m_bReading)
            ScheduleRead("send frame position changed", 0);
    }
    else if (bTaken)
    {
        m_PacketInfo.m_uiSequence += 1;
        m_ullRemaining -= ullPiece;
        m_pSendPointer += ullPiece;
    }
    else
    {
        // No packet could be allocated: the piece stays current and is tried again later.
        AddRef();
        if (!m_pSendingScheduler->Schedule(SEND_RETRY_DELAY, "try to send playback packet", nullptr,
                                           &TaskSendNextPacket, &TaskAbort, this, 0))
            Release();
    }
}

// The nominal playing time of a frame in microseconds. Timed sets use the distance to the next
// record: 40000 at speed 2 gives 20000, a distance above one second gives one second at any speed,
// and times that do not advance give 0. Sets without times use the frame rate, 25 giving 40000, or
// size and bitrate: 8000 bytes at 512000 give 125000. Speed does not affect those.
uint64_t CPlaybackAgent::GetFrameDuration(int32_t iType, uint64_t ullTime0, uint64_t ullTime1)
{
    if (m_bTimed)
    {
        if (ullTime1 <= ullTime0)
            return 0;
        const uint64_t ullDelta = ullTime1 - ullTime0;
        if (ullDelta > LONGEST_FRAME_DURATION)
            return LONGEST_FRAME_DURATION;
        return static_cast<uint64_t>(static_cast<double>(ullDelta) / m_dSpeed);
    }
    if (iType == PLAYBACK_MEDIA_VIDEO || iType == PLAYBACK_MEDIA_PLAYBACK_VIDEO)
    {
        if (m_iFrameRate > 0)
            return 1000000 / static_cast<uint64_t>(m_iFrameRate);
        if (m_iVideoBitrate >= 1)
            return m_ullFrameSize * 8000000 / static_cast<uint64_t>(m_iVideoBitrate);
    }
    else if (iType == PLAYBACK_MEDIA_AUDIO || iType == PLAYBACK_MEDIA_PLAYBACK_AUDIO)
    {
        if (m_iAudioBitrate >= 1)
            return m_ullFrameSize * 8000000 / static_cast<uint64_t>(m_iAudioBitrate);
    }
    return LONGEST_FRAME_DURATION;
}

void CPlaybackAgent::AdvanceFrame()
{
    TRACE_FRAME("PA::AF");
    // Worked out before the type changes below, because it concerns the frame just sent and not
    // the one coming up.
    const uint64_t ullDuration = GetFrameDuration(m_iCurrentType, m_ullCurrentTime, m_ullNextTime);
    m_iCurrentType = m_NextRecord.m_iKind;
    m_iFrameNumber += 1;
    // The end record goes out as an empty packet with both flags. The state becomes stopped before
    // the send, so neither the packet's completion nor its refusal schedules anything more.
    if (m_iCurrentType == PLAYBACK_MEDIA_END_OF_STREAM)
    {
        m_PacketInfo.m_iChannelType = PLAYBACK_MEDIA_END_OF_STREAM;
        m_PacketInfo.m_pPayload = nullptr;
        m_PacketInfo.m_iPayloadLength = 0;
        m_PacketInfo.m_uiFlags = PIECE_FIRST | PIECE_LAST;
        m_PacketInfo.m_uiPlaybackWord1 = static_cast<uint32_t>(m_iFrameNumber);
        m_PacketInfo.m_ullTime = m_ullNextTime;
        m_iState = pasStopped;
        m_ullCurrentPosition = m_ullNextPosition;
        m_ullCurrentTime = m_ullNextTime;
        SendCurrentMediaPacket();
        return;
    }
    m_ullCurrentPosition = m_ullNextPosition;
    m_ProcessingWatch.Stop();
    const uint64_t ullProcessing =
        static_cast<uint64_t>(std::max<int64_t>(m_ProcessingWatch.GetElapsedMicroseconds(), 0));
    m_ullElapsedReal += ullProcessing;
    // The longest time a frame took from read to last piece, kept as a margin so that the next
    // read starts early enough.
    m_ullLongestFrame = std::max(m_ullLongestFrame, ullProcessing);
    m_ullElapsedNominal += ullDuration;
    const uint64_t g = m_ullElapsedReal;
    const uint64_t h = m_ullElapsedNominal;
    const uint64_t l = m_ullLongestFrame;
    const uint64_t m = static_cast<uint64_t>(m_llBudget);
    int64_t llDelay;
    // Compares the nominal clock h with the real one g. With g 2000000, l 10000 and m 500000, h
    // 2600000 exceeds the allowed lead by 90000 and waits that long; h 2090000 is within it and
    // waits an eighth of 80000, which is 10000; h 2000000 is not ahead and waits the minimum of
    // 100.
    if (g + l + m < h)
        llDelay = static_cast<int64_t>(h - m - l - g);
    else if (g + l < h)
        llDelay = static_cast<int64_t>((h - l - g) >> 3);
    else
        llDelay = MINIMUM_READ_DELAY;
    llDelay = std::max<int64_t>(llDelay, MINIMUM_READ_DELAY);
    if (m_iState == pasPlaying)
        ScheduleRead("advance frame", llDelay);
}

// Hands the prepared packet to the hub. It is called with m_Mutex held and returns with it held,
// but releases it in between, so the caller must look at the state again. False means no packet
// was available; one the hub did not consume still returns true and counts as sent.
bool CPlaybackAgent::SendCurrentMediaPacket()
{
    TRACE_FRAME("PA::SCMP");
    SBinaryPacketFields* pPacket = m_pHub ? m_pHub->AllocateBinaryPacket(pacPlayback) : nullptr;
    if (!pPacket)
        return false;
    pPacket->m_pCompletionHandler = this;
    m_bPacketInFlight = true;
    // This reference belongs to the packet under way and is dropped by HandleData on completion,
    // or below if the hub does not consume it.
    AddRef();
    // The hub's and the link's locks are never taken under the agent's.
    const SPlaybackPacketInfo info = m_PacketInfo;
    m_Mutex.Unlock();
    bool bNotConsumed = true;
    m_pHub->SendPlaybackPacket(info, pPacket, &bNotConsumed);
    m_Mutex.Lock(WAIT_INFINITE);
    // No completion will follow, so what it would have done is done here. The handler is cleared
    // before the packet is returned, so the reference is dropped only once.
    if (bNotConsumed)
    {
        m_bPacketInFlight = false;
        pPacket->m_pCompletionHandler = nullptr;
        pPacket->Return();
        if (m_iState == pasPlaying && !m_bPositionChanged)
            ScheduleSendNextPacket();
        Release();
    }
    return true;
}

// Sends the location ahead of its frame, releasing the mutex around the hub call as the media send
// does. ReadNextFrame left the frame unscheduled, so while playing each failure here has to
// schedule it or playback would stop.
bool CPlaybackAgent::SendCurrentLocationPacket()
{
    TRACE_FRAME("PA::SCLP");
    if (!m_pHub || m_iState == pasClosed)
        return false;
    SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(bptPlaybackList);
    if (!pPacket)
    {
        // The frame goes without its location.
        if (m_iState == pasPlaying)
            ScheduleSendNextPacket();
        return false;
    }
    pPacket->m_pCompletionHandler = this;
    m_bPacketInFlight = true;
    AddRef();
    const SPlaybackListInfo info = m_LocationInfo;
    m_Mutex.Unlock();
    bool bNotConsumed = true;
    m_pHub->SendPlaybackLocation(info, pPacket, &bNotConsumed);
    m_Mutex.Lock(WAIT_INFINITE);
    if (bNotConsumed)
    {
        m_bPacketInFlight = false;
        pPacket->m_pCompletionHandler = nullptr;
        pPacket->Return();
        if (m_iState == pasPlaying)
            ScheduleSendNextPacket();
        Release();
    }
    return true;
}

// Called when a sent packet completes; the arguments are not used. It picks the next step: nothing
// while a read is in progress or after closing, a new read if the position was moved, otherwise
// the next piece. The lock ends before Release, which drops the packet's reference and may be the
// last.
bool CPlaybackAgent::HandleData(const void*, int, int)
{
    TRACE_FRAME("PA::HD");
    {
        CMutualExclusionLock lock(m_Mutex);
        m_bPacketInFlight = false;
        if (m_bReading || m_iState == pasClosed)
        {
        }
        else if (m_bPositionChanged)
        {
            if (m_iState == pasPlaying)
                ScheduleRead("read frame modified position", 0);
        }
        else if (m_iState == pasPlaying)
            ScheduleSendNextPacket();
    }
    Release();
    return true;
}

// Seeks to the first frame of the given second, counted from the recording's first. Needs an index
// with times in rising order.
bool CPlaybackAgent::FindTime(int32_t iSeconds)
{
    TRACE_FRAME("PA::FT");
    CMutualExclusionLock lock(m_Mutex);
    if (!m_bTimed || iSeconds < 0 || m_iState == pasClosed || m_iState == pasCreated)
        return false;
    // A seek moves the position like command 40: what was pending goes.
    RemoveTasks();
    m_bPositionChanged = true;
    m_ullElapsedReal = m_ullElapsedNominal = 0;
    m_PacketInfo.m_uiSequence = 0;
    // Positions the index anew, since the search has moved it, and makes the record current. With
    // a packet still under way no read is scheduled here: its completion sees the changed position
    // and does that.
    auto land = [&](int64_t llRecord) {
        if (!PositionIndex(llRecord) || !ReadIndexAndSetMediaPosition())
            return false;
        m_iFrameNumber = static_cast<int32_t>(llRecord);
        if (m_iState == pasPlaying && !m_bPacketInFlight)
            ScheduleRead("read frame position changed", 0);
        return true;
    };
    if (iSeconds == 0 || m_llRecordCount < 2)
        return land(0);
    // The first frame of that second, by bisection over whole seconds: an
    // interpolation alone can stop on a neighbour of another second when
    // several frames share the first one.
    int64_t lo = 0;
    int64_t hi = m_llRecordCount - 1;
    const uint64_t tlo = m_ullFirstTime / 1000000;
    const uint64_t thi = m_ullLastTime / 1000000;
    const uint64_t f = tlo + static_cast<uint64_t>(iSeconds);
    // The search can end on the last record without having read it; this test has already shown
    // that its second is late enough.
    if (thi < f)
        return false;
    SMediaIndexRecord record;
    // With records at seconds 10, 10, 11 and 12 and a request for second 1, f is 11: record 1 is
    // too early, so lo becomes 2, record 2 fits, so hi becomes 2, and the seek lands there.
    while (lo < hi)
    {
        const int64_t mid = lo + (hi - lo) / 2;
        if (!ReadIndexRecordAt(mid, record))
            return false;
        if (record.m_ullTime / 1000000 < f)
            lo = mid + 1;
        else
            hi = mid;
    }
    return land(lo);
}

// Moves to a frame by its zero-based number. The new command index is taken even when the frame is
// refused, and piece numbering starts again. While playing, the read is scheduled here, or by the
// completion of a packet still under way.
bool CPlaybackAgent::SetPosition(int32_t iCommandIndex, int32_t iFrame, bool bReset)
{
    TRACE_FRAME("PA::SP");
    CMutualExclusionLock lock(m_Mutex);
    if (m_iState == pasClosed || m_iState == pasCreated)
        return false;
    RemoveTasks();
    m_bPositionChanged = true;
    m_bReading = true;
    m_iCommandIndex = iCommandIndex;
    m_PacketInfo.m_uiSequence = 0;
    if (iFrame < 0 || iFrame >= m_llRecordCount || !PositionIndex(iFrame))
    {
        m_bReading = false;
        return false;
    }
    // Clears both pacing clocks, so that the lead or lag from before the move does not affect the
    // frames after it.
    if (bReset)
        m_ullElapsedReal = m_ullElapsedNominal = 0;
    const bool bRead = ReadIndexAndSetMediaPosition();
    m_bReading = false;
    if (!bRead)
        return false;
    m_iFrameNumber = iFrame;
    if (!m_bPacketInFlight && m_iState == pasPlaying)
        ScheduleRead("read frame position changed", 0);
    return true;
}

// Starts or resumes playback. True is also returned when nothing was done, because the agent
// already plays, is closed or was not initialized, so the result does not prove that frames will
// follow.
bool CPlaybackAgent::Start(int32_t iCommandIndex, bool bReset)
{
    TRACE_FRAME("PA::S");
    CMutualExclusionLock lock(m_Mutex);
    m_iCommandIndex = iCommandIndex;
    if (m_iState == pasPlaying || m_iState == pasClosed || m_iState == pasCreated)
        return true;
    m_iState = pasPlaying;
    if (bReset)
    {
        m_ullElapsedReal = m_ullElapsedNominal = 0;
        m_PauseWatch.Stop();
    }
    else if (m_PauseWatch.IsRunning())
    {
        m_PauseWatch.Stop();
        m_ullElapsedReal += static_cast<uint64_t>(std::max<int64_t>(m_PauseWatch.GetElapsedMicroseconds(), 0));
    }
    // A frame paused half sent goes on from its next piece; reading anew
    // would skip its rest and misplace the next frame.
    if (m_ullRemaining > 0 && !m_bPositionChanged)
    {
        if (!m_bPacketInFlight)
            ScheduleSendNextPacket();
        return true;
    }
    // With a packet under way and no move, nothing is scheduled: the state is playing again, so
    // the packet's completion carries on.
    if (!m_bPacketInFlight || m_bPositionChanged)
        ScheduleRead("read first frame", 0);
    return true;
}

// Keeps the position and what is left of the current frame. The state is the same as after Stop;
// what lets Start resume mid-frame is that m_bPositionChanged is not set here.
void CPlaybackAgent::Pause(int32_t iCommandIndex)
{
    TRACE_FRAME("PA::P");
    CMutualExclusionLock lock(m_Mutex);
    if (m_iState == pasClosed)
        return;
    RemoveTasks();
    m_iState = pasStopped;
    m_iCommandIndex = iCommandIndex;
    m_PauseWatch.Start();
}

// Unlike Pause it goes back to record 0 and drops the rest of the current frame, so a later Start
// reads anew from the beginning.
void CPlaybackAgent::Stop(int32_t iCommandIndex)
{
    TRACE_FRAME("PA::St");
    CMutualExclusionLock lock(m_Mutex);
    if (m_iState == pasClosed || m_iState == pasCreated)
        return;
    RemoveTasks();
    m_bPositionChanged = true;
    m_iCommandIndex = iCommandIndex;
    m_iState = pasStopped;
    m_iFrameNumber = 0;
    m_bReading = true;
    if (PositionIndex(0))
        ReadIndexAndSetMediaPosition();
    m_bReading = false;
}

// A negative rate becomes 0, which makes GetFrameDuration fall back on the bitrate. Sets with
// times are paced without it.
bool CPlaybackAgent::SetFrameRate(int32_t iFrameRate)
{
    TRACE_FRAME("PA::SFR");
    CMutualExclusionLock lock(m_Mutex);
    m_iFrameRate = std::max(iFrameRate, 0);
    return true;
}

// The factor divides frame durations, so zero, negative and infinite values are refused. A new
// speed counts from the next AdvanceFrame on; the clocks already run up are not rescaled.
bool CPlaybackAgent::SetSpeed(double dFactor)
{
    TRACE_FRAME("PA::SS");
    // NaN fails this test too.
    if (!(dFactor > 0) || !std::isfinite(dFactor))
        return false;
    CMutualExclusionLock lock(m_Mutex);
    m_dSpeed = dFactor;
    return true;
}

// Frames pick the index up when they are read, so one already being sent keeps the earlier number.
void CPlaybackAgent::SetCommandIndex(int32_t iCommandIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    m_iCommandIndex = iCommandIndex;
}

// Marks the agent closed, after which waiting tasks and completions do nothing but release. A
// second call, such as the destructor's, skips the task removal and closes the files again.
void CPlaybackAgent::Close()
{
    TRACE_FRAME("PA::C");
    {
        CMutualExclusionLock lock(m_Mutex);
        if (m_iState != pasClosed)
            RemoveTasks();
        m_iState = pasClosed;
        m_bPositionChanged = true;
    }
    m_IndexFile.Close();
    m_MediaFile.Close();
    if (m_pLocations)
        m_pLocations->Close();
}

// Picks up the growth of a recording in progress: new counts go into the packet fields, and for
// timed sets the new last time extends the duration. An unchanged record count ends it at once.
void CPlaybackAgent::CheckCurrentFile()
{
    TRACE_FRAME("PA::CCF");
    const uint64_t ullCount =
        std::min<uint64_t>(SMediaIndexRecord::GetRecordCount(m_iIndexVersion, m_IndexFile.GetSize()), INT32_MAX);
    if (static_cast<int64_t>(ullCount) == m_llRecordCount)
        return;
    m_llRecordCount = static_cast<int64_t>(ullCount);
    m_ullMediaFileSize = m_MediaFile.GetSize();
    {
        CMutualExclusionLock lock(m_Mutex);
        m_PacketInfo.m_uiPlaybackWord2 = static_cast<uint32_t>(m_llRecordCount);
        m_PacketInfo.m_uiPlaybackWord3 = static_cast<uint32_t>(m_ullMediaFileSize);
    }
    if (!m_bTimed || m_llRecordCount < 1)
        return;
    // A handle of its own, so that reading the last record does not move the index file playback
    // reads from.
    CFileAccess index;
    if (!index.Open(m_wsIndexPath, FILE_MODE_READ, true) ||
        !index.SetPosition(SMediaIndexRecord::GetRecordOffset(m_iIndexVersion, uint64_t(m_llRecordCount - 1))))
        return;
    SMediaIndexRecord last;
    last.m_iVersion = m_iIndexVersion;
    if (!last.Read(&index))
        return;
    m_ullLastTime = last.m_ullTime;
    uint64_t ullLastWrite = 0;
    if (GetFileTimes(m_wsIndexPath, nullptr, nullptr, &ullLastWrite))
        FileTimeToLocalDateTime(ullLastWrite, m_IndexFileTime);
    if (m_ullFirstTime < m_ullLastTime)
    {
        m_ullDuration = m_ullLastTime - m_ullFirstTime;
        // Tells the viewer the longer duration and new record count by sending the initialization
        // again.
        SendPlaybackInitialization();
    }
}

// Goes on with the recording that follows in the same folder: of the descriptions with the same
// device, local flag and channel indexes, the one with the earliest start after the current start.
// From a start of 10:00, with others at 9:00, 12:00 and 11:00, it takes 11:00. False when there is
// none or it cannot be opened.
bool CPlaybackAgent::SelectNextMediaFile(int32_t iCommandIndex)
{
    TRACE_FRAME("PA::SNMF");
    CMutualExclusionLock lock(m_Mutex);
    if (m_iState == pasClosed || m_iState == pasCreated)
        return false;
    RemoveTasks();
    std::vector<WideString> names;
    ListFiles(m_wsFolder, u".mfd", names);
    WideString wsCandidate;
    SDateTime candidateStart;
    for (const WideString& wsFile : names)
    {
        // The name must have something before the four characters of ".mfd".
        if (wsFile.size() <= 4)
            continue;
        const WideString wsName = wsFile.substr(0, wsFile.size() - 4);
        if (wsName == m_wsName)
            continue;
        CXMLDocument document;
        CXMLElement root = document.LoadFromFile(m_wsFolder + wsFile);
        if (!root.IsValid())
            continue;
        WideString wsText;
        const bool bLocal = root.GetAttribute(u"kzt:LocalDevice", wsText) && ParseBoolText(wsText);
        int32_t iDeviceID = 0;
        if (CXMLElement device = root.GetChild(u"kzt:DeviceID"); device.IsValid())
            device.GetTextInt(iDeviceID);
        if (bLocal != m_bLocalDevice || iDeviceID != m_iDescriptionDeviceID)
            continue;
        SAudioChannelParameters audio;
        SVideoChannelParameters video;
        audio.Read(root);
        video.Read(root);
        if (video.Index != m_VideoChannel.Index || audio.Index != m_AudioChannel.Index)
            continue;
        SDateTime start;
        if (!ChildText(root, u"kzt:StartingTime", wsText) || !ParseDateTimeText(wsText, &start) || !start.IsValid())
            continue;
        // The start must be strictly later; a set starting at the same moment is passed over, so
        // repeated calls move forward in time.
        if (!m_StartTime.IsEarlier(start))
            continue;
        if (!wsCandidate.empty() && candidateStart.IsEarlier(start))
            continue;
        wsCandidate = wsName;
        candidateStart = start;
    }
    if (wsCandidate.empty())
        return false;
    if (!Initialize(m_wsDirectory, m_wsFolder, wsCandidate))
    {
        // The agent stays, closed to further reads.
        m_iState = pasStopped;
        return false;
    }
    m_iFrameNumber = 0;
    // Sent before Start, so that the viewer is given the header and channel parameters ahead of
    // the new recording's frames.
    SendPlaybackInitialization();
    // Start takes the mutex itself.
    lock.Unlock();
    Start(iCommandIndex, true);
    return true;
}

// Describes the open recording to the monitors: names, record count, stream header, channels and
// times. The message points at m_Header's bytes and does not own them, and the ending time is the
// index file's last write.
void CPlaybackAgent::SendPlaybackInitialization()
{
    TRACE_FRAME("PA::SPI");
    if (!m_pHub)
        return;
    SMonitorMessage message;
    message.Type = mmtPlaybackInitialization;
    message.DeviceID = m_iDeviceID;
    message.MonitorsChain = m_wsMonitorsChain;
    message.Index = m_iPlaybackID;
    message.Directory = m_wsDirectory;
    message.Name = m_wsName;
    message.Size = m_llRecordCount;
    message.MediaFileExtension = m_wsExtension;
    message.DataSize = static_cast<int32_t>(m_Header.GetSize());
    message.Data = message.DataSize > 0 ? m_Header.GetData() : nullptr;
    m_StartTime.ToWideString(message.StartingTime);
    m_IndexFileTime.ToWideString(message.EndingTime);
    // Whole seconds, rounded down: 90500000 microseconds give 90. Without a later last time the
    // value is 0.
    message.NumberOfSeconds = m_ullLastTime > m_ullFirstTime ? static_cast<int32_t>(m_ullDuration / 1000000) : 0;
    message.StorageHostType = m_iStorageHostType;
    message.AudioChannel = m_AudioChannel;
    message.VideoChannel = m_VideoChannel;
    m_pHub->DistributeMonitorMessage(message, 4);
}
