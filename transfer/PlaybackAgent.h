#pragma once
// Playback of one stored recording to one viewer: the agent reads the set's
// description, index and media file on the storage thread, cuts each frame
// into pieces of at most the maximum packet data size and hands them, paced
// by the index times, to the hub, which routes them to the viewer named by
// the command's route list. At most one piece is in flight; the next follows
// when the connection reports the previous one sent.

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "foundation/Streams.h"
#include "foundation/WideText.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/ChannelParameters.h"
#include "storage/MediaIndexRecord.h"

#include <cstdint>
#include <string>
#include <vector>

class IMessagingHub;
class IXMLLogger;
class CLocationHistoryReader;

enum EPlaybackAgentState : int32_t
{
    pasCreated = 0,
    pasStopped = 1,
    pasPlaying = 2,
    pasClosed = 3,
};

// Media types of index records and playback packets.
constexpr int32_t PLAYBACK_MEDIA_VIDEO = 1;
constexpr int32_t PLAYBACK_MEDIA_AUDIO = 2;
constexpr int32_t PLAYBACK_MEDIA_PLAYBACK_VIDEO = 3;
constexpr int32_t PLAYBACK_MEDIA_PLAYBACK_AUDIO = 4;
constexpr int32_t PLAYBACK_MEDIA_END_OF_STREAM = 8;

// Frames above this are read failures: a damaged index must not make the
// agent allocate without bound.
constexpr uint64_t PLAYBACK_MAX_FRAME_SIZE = 64ull * 1024 * 1024;

// The positive ids of a comma-separated list ("12,0,x,7" gives 12 and 7).
// Each item is read as a base-10 number after optional white space and sign;
// ids above 2^31-1 are refused. Returns the count; ids is replaced.
int32_t ParseIntegerList(WideStringView wsvText, std::vector<uint32_t>& ids);

// Made as AutoDeleteThreadObjectImpl<CPlaybackAgent>.
class CPlaybackAgent : public IDataTransportHandler, public virtual ISticky
{
public:
    CPlaybackAgent();
    virtual ~CPlaybackAgent();
    CPlaybackAgent(const CPlaybackAgent&) = delete;
    CPlaybackAgent& operator=(const CPlaybackAgent&) = delete;

    // Set by the collection before Initialize.
    void SetPlaybackID(int32_t iID) { m_iPlaybackID = iID; }
    void SetMaximumPacketDataSize(int32_t iSize);
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }
    void SetMonitorsChain(const WideString& wsChain) { m_wsMonitorsChain = wsChain; }
    void SetStorageHostType(int32_t iType) { m_iStorageHostType = (iType >= 1 && iType <= 3) ? iType : 0; }
    void SetSendLocations(bool bSend) { m_bSendLocations = bSend; }
    void SetEncryption(bool bEnable, const WideString& wsKey);
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // Counted; takes the hub's storage and sending schedulers.
    void SetHub(IMessagingHub* pHub);

    // Opens the recording folder + name; false leaves the agent unusable.
    bool Initialize(const WideString& wsDirectory, const WideString& wsFolder, const WideString& wsName);
    // Positions at the frame iSeconds after the first one (timed indexes).
    bool FindTime(int32_t iSeconds);
    bool SetPosition(int32_t iCommandIndex, int32_t iFrame, bool bReset);
    bool Start(int32_t iCommandIndex, bool bReset);
    void Pause(int32_t iCommandIndex);
    void Stop(int32_t iCommandIndex);
    bool SetFrameRate(int32_t iFrameRate);
    // False, speed unchanged, unless the factor is a number above 0.
    bool SetSpeed(double dFactor);
    bool SelectNextMediaFile(int32_t iCommandIndex);
    void SendPlaybackInitialization();
    void Close();
    void SetCommandIndex(int32_t iCommandIndex);

    // IDataTransportHandler: a packet handed to the hub has left the link.
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override;

    int32_t GetPlaybackID() const { return m_iPlaybackID; }
    int32_t GetState();
    int32_t GetFrameNumber();
    int32_t GetRecordCount();
    int32_t GetDescriptionDeviceID() const { return m_iDescriptionDeviceID; }
    const WideString& GetDirectory() const { return m_wsDirectory; }
    const WideString& GetName() const { return m_wsName; }
    double GetSpeed() const { return m_dSpeed; }
    int64_t GetSendAheadBudget() const { return m_llBudget; }
    // The length of one frame in microseconds by the pacing rules.
    uint64_t GetFrameDuration(int32_t iType, uint64_t ullTime0, uint64_t ullTime1);

    // Who created the agent: later commands act only from the same link or
    // user, or from the server itself.
    void SetCreator(const void* pConnection, const WideString& wsUserName);
    bool IsCreator(const void* pConnection, const WideString& wsUserName) const;

private:
    bool ReadMediaFileDescription(const WideString& wsFolder, const WideString& wsName);
    bool OpenIndexFile();
    bool ReadIndexRecordAt(int64_t llRecord, SMediaIndexRecord& record);
    bool ReadIndexAndSetMediaPosition();
    bool PositionIndex(int64_t llRecord);
    void InitializePacketInfo();
    void Decrypt(uint8_t* pData, uint64_t ullLength);
    void RemoveTasks();
    void CheckCurrentFile();
    void LogIndexProblem(const char16_t* wszText, int64_t llRecord);

    void ReadNextFrame();
    void SendNextPacket();
    void AdvanceFrame();
    bool SendCurrentMediaPacket();
    bool SendCurrentLocationPacket();
    bool SendLocationPacket();
    void ScheduleSendNextPacket();
    void ScheduleRead(const char* szName, int64_t llDelay);

    static void TaskReadNextFrame(IScheduler*, void* pParameter, int32_t, bool*);
    static void TaskSendNextPacket(IScheduler*, void* pParameter, int32_t, bool*);
    static void TaskSendLocationPacket(IScheduler*, void* pParameter, int32_t, bool*);
    static void TaskAbort(IScheduler*, void* pParameter, int32_t);

    CMutualExclusion m_Mutex;
    IMessagingHub* m_pHub = nullptr;          // counted
    IScheduler* m_pStorageScheduler = nullptr; // counted
    IScheduler* m_pSendingScheduler = nullptr; // counted
    IXMLLogger* m_pLogger = nullptr;          // not counted: the collection's
    CLocationHistoryReader* m_pLocations = nullptr;

    int32_t m_iPlaybackID = 0;
    int32_t m_iDeviceID = 0;
    int32_t m_iDescriptionDeviceID = 0;
    WideString m_wsMonitorsChain;
    std::vector<uint32_t> m_Route;
    int32_t m_iStorageHostType = 0;
    bool m_bEncryptionEnabled = false;
    WideString m_wsEncryptionKey;
    const void* m_pCreatorConnection = nullptr;
    WideString m_wsCreatorUser;

    WideString m_wsDirectory;
    WideString m_wsFolder;
    WideString m_wsName;
    WideString m_wsIndexPath;
    WideString m_wsMediaPath;
    WideString m_wsExtension;
    CFileAccess m_IndexFile;
    CFileAccess m_MediaFile;
    CMemBlockPtr m_Header;
    CMemBlockPtr m_Frame;
    std::string m_Key;
    uint64_t m_ullKeyPosition = 0;

    SDateTime m_StartTime;
    uint64_t m_ullStartFileTime = 0;
    SDateTime m_IndexFileTime;
    SAudioChannelParameters m_AudioChannel;
    SVideoChannelParameters m_VideoChannel;
    bool m_bHasAudioChannel = false;
    bool m_bHasVideoChannel = false;
    int32_t m_iFrameRate = 0;
    int32_t m_iVideoBitrate = 0;
    int32_t m_iAudioBitrate = 0;
    int64_t m_llBudget = 0;

    int32_t m_iIndexVersion = 0;
    bool m_bTimed = false;
    int64_t m_llRecordCount = 0;
    int64_t m_llIndexRecord = 0; // the record the next index read takes
    uint64_t m_ullMediaFileSize = 0;
    int32_t m_iFrameNumber = 0;
    int32_t m_iCurrentType = 0;
    uint64_t m_ullCurrentPosition = 0;
    uint64_t m_ullCurrentTime = 0;
    uint64_t m_ullFrameSize = 0;
    uint64_t m_ullRemaining = 0;
    const uint8_t* m_pSendPointer = nullptr;
    SMediaIndexRecord m_NextRecord;
    uint64_t m_ullNextPosition = 0;
    uint64_t m_ullNextTime = 0;
    uint64_t m_ullFirstTime = 0;
    uint64_t m_ullLastTime = 0;
    uint64_t m_ullDuration = 0;
    int32_t m_iCommandIndex = 0;
    bool m_bIndexProblemLogged = false;

    uint64_t m_ullElapsedReal = 0;    // g
    uint64_t m_ullElapsedNominal = 0; // h
    uint64_t m_ullLongestFrame = 0;   // l
    double m_dSpeed = 1.0;
    int32_t m_iMaximumPacketDataSize = 1000;
    CStopwatch m_ProcessingWatch;
    CStopwatch m_WaitWatch;
    CStopwatch m_PauseWatch;
    CStopwatch m_GrowthWatch;

    bool m_bPositionChanged = false;
    bool m_bReading = false;
    bool m_bPacketInFlight = false;
    bool m_bSendLocations = false;
    bool m_bEncrypted = false;
    bool m_bLocalDevice = false;
    int32_t m_iState = pasCreated;

    SPlaybackPacketInfo m_PacketInfo;
    SPlaybackListInfo m_LocationInfo;
};
