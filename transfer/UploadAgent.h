#pragma once
// Sending one stored file, or a byte range of it, to one peer: in mode 1 as
// binary blocks of at most 1000 bytes with a CRC-32 each, acknowledged by the
// peer, at most a window of them unacknowledged; in mode 2 as the body of an
// HTTP response. File reads and the send step run on the storage scheduler,
// block packets leave on the sending scheduler, acknowledgements arrive on
// polling threads.

#include "foundation/FileAccess.h"
#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Streams.h"
#include "foundation/WideText.h"
#include "net/TrafficCounters.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IMessagingHub;
class IXMLLogger;
class CMessagingConnectionContext;
class CFileUploadAgent;
struct SBinaryPacketFields;

// Upload modes and agent states.
constexpr int32_t UPLOAD_MODE_BLOCKS = 1;
constexpr int32_t UPLOAD_MODE_HTTP = 2;
constexpr int32_t UPLOAD_STATE_IDLE = 1;
constexpr int32_t UPLOAD_STATE_SENDING = 2;
constexpr int32_t UPLOAD_STATE_WAITING = 3;
constexpr int32_t UPLOAD_BLOCK_SIZE = 1000;
constexpr int32_t UPLOAD_BLOCKS_COUNT = 64;
// Uploads leave this many packets of the pool to other traffic.
constexpr int32_t UPLOAD_RESERVED_PACKETS = 10;
constexpr int32_t UPLOAD_INACTIVITY_CHECKS = 10;
// Each agent holds an open file: peers may not open without bound.
constexpr int32_t DEFAULT_MAX_UPLOAD_AGENTS = 1000;

// Results of the send step.
enum EUploadSendResult : int32_t
{
    usrSent = 1,
    usrNothingMore = 2,
    usrNoRoom = 3,
    usrReadFailed = 4,
    usrScheduleFailed = 5,
    usrNoConnection = 6,
    usrBadMode = 7,
    usrBlockLost = 8,
};

// One block in flight: its packet is composed once and sent again as is.
struct SUploadFileBlock : public IDataTransportHandler
{
    // The block's packet left the link (code 0) or failed.
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override;

    bool m_bInUse = false;
    bool m_bMarked = false;
    int32_t m_iIndex = 0;
    int32_t m_iNext = -1;
    int32_t m_iPrevious = -1;
    int32_t m_iLength = 0;
    uint64_t m_ullOffset = 0;
    SBinaryPacketFields* m_pPacket = nullptr;
    CFileUploadAgent* m_pOwner = nullptr;
};

// 64 blocks linked by index: a free list and the in-flight list, oldest
// first. Used under the owner agent's lock.
class CUploadFileBlocksPool
{
public:
    CUploadFileBlocksPool(CFileUploadAgent* pOwner, IXMLLogger* pLogger);
    ~CUploadFileBlocksPool();
    CUploadFileBlocksPool(const CUploadFileBlocksPool&) = delete;
    CUploadFileBlocksPool& operator=(const CUploadFileBlocksPool&) = delete;

    // Null when the window is full or no block is free.
    SUploadFileBlock* Allocate(uint64_t ullOffset);
    void Release(SUploadFileBlock* pBlock);
    // The oldest block marked for resend, moved to the newest end; null when
    // none is marked.
    SUploadFileBlock* FindBlockToResend();
    void Reset();
    // Blocks inside [first, first + count) stay (marked for resend when their
    // packet is idle), the others are released; count 0 releases all. The
    // number kept.
    int32_t KeepBlocksInRange(uint64_t ullFirst, uint64_t ullCount);
    // Acknowledgement of one block: earlier idle blocks are marked for
    // resend; true when the block was in flight (it is released).
    bool Acknowledge(uint64_t ullOffset);
    void Mark(SUploadFileBlock* pBlock);
    void Unmark(SUploadFileBlock* pBlock);
    // 75 % of the window, at least 1; false when it was 1 already.
    bool ReduceWindow();
    int32_t GetWindow() const { return m_iWindow; }
    int32_t GetInFlightCount() const { return m_iInFlight; }
    int32_t GetMarkedCount() const { return m_iMarked; }
    SUploadFileBlock* GetBlock(int32_t iIndex) { return &m_aBlocks[iIndex]; }
    int32_t GetOldestIndex() const { return m_iHead; }

private:
    void Unlink(SUploadFileBlock* pBlock);
    void Append(SUploadFileBlock* pBlock);

    SUploadFileBlock m_aBlocks[UPLOAD_BLOCKS_COUNT];
    int32_t m_iFree = -1;
    int32_t m_iHead = -1;
    int32_t m_iTail = -1;
    int32_t m_iInFlight = 0;
    int32_t m_iWindow = UPLOAD_BLOCKS_COUNT;
    int32_t m_iMarked = 0;
    IXMLLogger* m_pLogger;
};

// Gives a block's packet back to the pool: at once when no transmission holds
// it, else when the transmission ends.
void GiveBackUploadPacket(SBinaryPacketFields* pPacket);

// Made as AutoDeleteThreadObjectImpl<CFileUploadAgent>; its lock is the
// object's own recursive mutex. Every operation but the completions expects
// the caller to hold it.
class CFileUploadAgent : public IDataTransportHandler, public ILockableSticky
{
public:
    using PFN_CLOSE_CALLBACK = void (*)(void* pContext, int32_t iAgentID);

    CFileUploadAgent();
    virtual ~CFileUploadAgent();
    CFileUploadAgent(const CFileUploadAgent&) = delete;
    CFileUploadAgent& operator=(const CFileUploadAgent&) = delete;

    void SetAgentID(int32_t iID) { m_iAgentID = iID; }
    int32_t GetAgentID() const { return m_iAgentID; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetUploadMode(int32_t iMode) { m_iUploadMode = iMode; }
    int32_t GetUploadMode() const { return m_iUploadMode; }
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    CMessagingConnectionContext* GetConnectionContext() const { return m_pContext; }
    void SetHub(IMessagingHub* pHub);
    void SetCloseCallback(PFN_CLOSE_CALLBACK pfnCallback, void* pContext);
    void SetMaxInactivityTime(uint64_t ullMicroseconds);
    uint64_t GetMaxInactivityTime() const { return m_ullActivityPeriod; }
    void SetRouteList(const uint32_t* puiRoute, int32_t iCount);
    void SetToken(int32_t iToken) { m_iToken = iToken; }
    void SetDeviceID(int32_t iDeviceID) { m_iDeviceID = iDeviceID; }

    bool Open(int32_t iStorageSource, const WideString& wsDirectory, const WideString& wsName);
    bool SetUploadRange(uint64_t ullFirst, uint64_t ullCount);
    bool StartUpload();
    bool SendHttpHeader();
    void HandleResponse();
    bool HandleBlockAck(uint64_t ullOffset);
    // iCount little-endian 64-bit offsets (unaligned).
    bool HandleMultipleBlocksAck(int32_t iCount, const uint8_t* pOffsets);
    void ContinueHttpUpload();
    bool SendFileErrorPacket();
    void Close();
    void OnConnectionTerminated();
    bool MatchesRequest(CMessagingConnectionContext* pContext, const uint32_t* puiRoute, int32_t iCount,
                        int32_t iToken) const;
    bool ReduceWindow();
    bool IsWindowReduced() const;
    double GetProgress() const;
    void TakeTrafficSnapshot();
    const STrafficCounters& GetTrafficCounters() const { return m_Traffic; }

    int32_t GetState() const { return m_iState; }
    bool IsActive() const { return m_bActive; }
    bool IsPeerResponsive() const { return m_bPeerResponsive; }
    const WideString& GetFullPath() const { return m_wsFullPath; }
    uint64_t GetPosition() const { return m_ullPosition; }
    uint64_t GetRemaining() const { return m_ullRemaining; }
    uint64_t GetFileSize() const { return m_ullFileSize; }
    int32_t GetInactivityCount() const { return m_iInactivity.load(); }
    CUploadFileBlocksPool* GetBlocksPool() { return m_pBlocks; }

    // IDataTransportHandler: a send that named the agent is done.
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override;
    void HandleBlockTransmitted(SUploadFileBlock* pBlock, int iCompletionCode);
    void Log(int iLevel, const char16_t* wszText, std::initializer_list<std::pair<const char16_t*, int64_t>> numbers,
             std::initializer_list<std::pair<const char16_t*, WideString>> texts = {});

private:
    int32_t SendNextBlock();
    bool SendBlocksSendMessage();
    bool SendEndOfDataPacket();
    bool ScheduleSendTask(const char* szName);
    void DetachConnection();
    void DropReference();
    bool FillBlockPacket(SBinaryPacketFields* pPacket, const uint8_t* pData, int32_t iLength, uint64_t ullOffset,
                         uint64_t ullFileSize);

    static void TaskSendBlocks(IScheduler*, void* pParameter, int32_t, bool* pbRearm);
    static void TaskActivityCheck(IScheduler*, void* pParameter, int32_t, bool* pbRearm);
    static void TaskSendBlockPacket(IScheduler*, void* pParameter, int32_t, bool*);
    static void AbortReleasingTask(IScheduler*, void* pParameter, int32_t);
    static void AbortSendBlockPacket(IScheduler*, void* pParameter, int32_t);

    int32_t m_iAgentID = 0;
    int32_t m_iUploadMode = 0;
    int32_t m_iState = UPLOAD_STATE_IDLE;
    bool m_bActive = false;
    bool m_bPeerResponsive = false;
    bool m_bAnswerAwaited = false;
    bool m_bSendTaskPending = false;
    IMessagingHub* m_pHub = nullptr;              // counted
    IXMLLogger* m_pLogger = nullptr;              // the collection's
    CMessagingConnectionContext* m_pContext = nullptr; // counted
    IScheduler* m_pFileScheduler = nullptr;       // counted
    IScheduler* m_pSendingScheduler = nullptr;    // counted
    PFN_CLOSE_CALLBACK m_pfnCloseCallback = nullptr;
    void* m_pCloseContext = nullptr;
    CFileAccess m_File;
    WideString m_wsFullPath;
    WideString m_wsFileName;
    WideString m_wsExtension;
    std::vector<uint32_t> m_Route;
    int32_t m_iToken = 0;
    int32_t m_iDeviceID = 0;
    uint64_t m_ullPosition = 0;
    uint64_t m_ullFileSize = 0;
    uint64_t m_ullRemaining = 0;
    bool m_bPartial = false;
    int32_t m_iPendingHttpBytes = 0;
    uint8_t m_abyReadBuffer[UPLOAD_BLOCK_SIZE];
    std::string m_strHttpHeader;
    std::atomic<int32_t> m_iInactivity{0};
    uint64_t m_ullActivityPeriod = 0;
    STrafficCounters m_Traffic;
    CUploadFileBlocksPool* m_pBlocks = nullptr;
};

// Holds one upload agent locked and referenced; lets both go when it is
// reset or goes out of scope.
class CUploadAgentHolder
{
public:
    CUploadAgentHolder() = default;
    ~CUploadAgentHolder() { Reset(); }
    CUploadAgentHolder(const CUploadAgentHolder&) = delete;
    CUploadAgentHolder& operator=(const CUploadAgentHolder&) = delete;
    // Locks and references the agent (the previous one is let go first).
    void Hold(CFileUploadAgent* pAgent);
    void Reset();
    CFileUploadAgent* Get() const { return m_pAgent; }

private:
    CFileUploadAgent* m_pAgent = nullptr;
};

// One line of the administration page "File Uploads".
struct SUploadAgentInfo
{
    std::string m_strAddress;
    std::string m_strStatus;
    WideString m_wsFilePath;
    double m_dProgress = 0;
    int32_t m_iRate = 0;
    int32_t m_iPacketsPerSecond = 0;
    int64_t m_llSentSize = 0;
    int64_t m_llSentPackets = 0;
    int64_t m_llIdleTime = 0;
};

// "Undefined", "Idle", "Sending Blocks", "Waiting for Ack".
const char* GetUploadStateName(int32_t iState);

class CUploadAgentsCollection
{
public:
    explicit CUploadAgentsCollection(IMessagingHub* pHub) : m_pHub(pHub) {}
    ~CUploadAgentsCollection();
    CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
    CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // "kzt:MaxUploadAgents": the most agents at once; below 1 keeps the cap.
    void SetMaxAgents(int32_t iMax);
    // A new agent held locked in the holder; null at the cap.
    CFileUploadAgent* CreateAgent(CUploadAgentHolder& holder);
    CFileUploadAgent* FindMatchingAgent(CMessagingConnectionContext* pContext, const uint32_t* puiRoute,
                                        int32_t iCount, int32_t iToken, CUploadAgentHolder& holder);
    CFileUploadAgent* FindAgentForPacket(CMessagingConnectionContext* pContext, const uint32_t* puiRoute,
                                         int32_t iCount, int32_t iToken, CUploadAgentHolder& holder)
    {
        return FindMatchingAgent(pContext, puiRoute, iCount, iToken, holder);
    }
    void RemoveAgent(int32_t iAgentID);
    void HandleConnectionTerminated(CMessagingConnectionContext* pContext);
    // The per-second roll of the agents' traffic counters.
    void HandleOneSecondPeriod();
    void TakeTrafficSnapshots() { HandleOneSecondPeriod(); }
    bool ReduceSendingLoad(bool bLocal, bool bRemote);
    bool RestoreSendingLoad(bool bLocal, bool bRemote);
    bool IsSendingLoadReduced();
    int32_t ListAgents(SUploadAgentInfo* pEntries, int32_t iCapacity);
    // Agents sending and waiting.
    bool GetCounters(int32_t* piActive, int32_t* piWaiting);
    // Bytes sent by the listed agents, and 0 failures (none are counted).
    bool GetCounters2(int64_t* pllSent, int64_t* pllFailed);
    int32_t GetAgentsCount();
    void ReleaseAllResources();

private:
    static void CloseCallback(void* pContext, int32_t iAgentID);

    IMessagingHub* m_pHub; // not counted: the owner
    IXMLLogger* m_pLogger = nullptr;
    CMutualExclusion m_Mutex;
    std::map<int32_t, CFileUploadAgent*> m_Agents; // one reference each
    int32_t m_iLastID = 0;
    int32_t m_iMaxAgents = DEFAULT_MAX_UPLOAD_AGENTS;
};
