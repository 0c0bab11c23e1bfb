/*
 * Stands in for the surroundings of a media stream, so that a test decides when timed work runs
 * and can read back what the stream did. A stream reports to CFakeStreamHub and gets its scheduler
 * from it; its timed work then waits in CManualScheduler until RunAll executes it or RemoveTasks
 * aborts it. Packets from CPacketMaker are given to the stream with the context of an
 * SDatagramLink, and what that context sends ends in CKeepingDatagramSender. Hub, scheduler and
 * sender lock their records with a mutex of their own, and call out only after unlocking it.
 */
#pragma once
// Fakes for the live stream tests: a hub that records what a stream asks of
// it, a scheduler that keeps its tasks until a test runs them, a datagram
// sender that keeps what it is given, and media packets made on the heap.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "live/MediaStream.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/ConnectionInterfaces.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CFakeStreamHub : public IMediaStreamHub
{
public:
    // Counts only and deletes nothing at zero, so a test can hold the hub by value; a count back
    // at 1 means the streams gave back their references.
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }

    void DistributeStreamReceivedDeviceMedia(CMediaStream*, const SMediaPacketInfo& info,
                                             const std::vector<SMediaStreamTarget>& targets) override
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Delivered.push_back(info.m_uiSequence);
            m_uiLastTargetCount = targets.size();
        }
        // Called after the lock is gone: the mutex is not recursive, so a callback that asks for
        // KeptCount would otherwise hang.
        if (m_OnDeliver)
            m_OnDeliver(info.m_uiSequence);
    }
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override
    {
        std::lock_guard lock(m_Mutex);
        if (!m_bStore)
            return false;
        // As the hub's path leaves it once the first sends are done.
        pPacket->m_uiPoolStatus.store(bpsReserved);
        // Counted by payload address, so the same payload stored twice needs two frees.
        ++m_Kept[pPacket->m_pPayloadPtr];
        return true;
    }
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info) override
    {
        std::lock_guard lock(m_Mutex);
        m_Freed.push_back(info.m_uiSequence);
        // Only the payload address decides the match; the sequence is just recorded. An entry
        // stays at 0 after its last free, so store, free, free ends with one unknown free.
        auto it = m_Kept.find(info.m_pPayload);
        if (it == m_Kept.end() || it->second == 0)
            ++m_iUnknownFrees;
        else
            --it->second;
    }
    void AddTrafficCounts(int32_t iLost, int32_t iLongDelay, int32_t iLongQueue, int32_t iTooMany) override
    {
        std::lock_guard lock(m_Mutex);
        m_TrafficCounts.push_back({iLost, iLongDelay, iLongQueue, iTooMany});
    }
    int32_t EstimatePacketRate(const SMediaStreamKey&) override { return m_iRate; }
    bool GetCodec(const SMediaStreamKey&, int32_t* piCodec, int32_t* piSecondCodec) override
    {
        *piCodec = m_iCodec;
        *piSecondCodec = m_iSecondCodec;
        // True even while both codecs are 0, and the same answer for any key.
        return true;
    }
    SBinaryPacketFields* AllocateBinaryPacket(int32_t) override
    {
        std::lock_guard lock(m_Mutex);
        // The requested size is ignored. The hub owns the record and never drops it early, so the
        // pointer returned stays good for the hub's life.
        m_Allocated.push_back(std::make_unique<SBinaryPacketFields>());
        return m_Allocated.back().get();
    }
    IScheduler* GetSendingScheduler() override { return m_pScheduler; }

    // Packets still kept by the stream (stored and not freed).
    int32_t KeptCount()
    {
        std::lock_guard lock(m_Mutex);
        int32_t iCount = 0;
        // Entries already freed down to 0 add nothing to the sum.
        for (auto& entry : m_Kept)
            iCount += entry.second;
        return iCount;
    }

    std::mutex m_Mutex;
    std::atomic<int> m_iReferences{1};
    std::vector<uint32_t> m_Delivered;
    std::vector<uint32_t> m_Freed;
    std::map<const uint8_t*, int32_t> m_Kept;
    int32_t m_iUnknownFrees = 0;
    std::vector<std::vector<int32_t>> m_TrafficCounts;
    std::deque<std::unique_ptr<SBinaryPacketFields>> m_Allocated;
    // Overwritten by each delivery, so it tells only about the latest one.
    size_t m_uiLastTargetCount = 0;
    int32_t m_iRate = 100;
    int32_t m_iCodec = 0;
    int32_t m_iSecondCodec = 0;
    bool m_bStore = true;
    // Not counted or owned: the test sets it and keeps the scheduler alive longer than the
    // streams.
    IScheduler* m_pScheduler = nullptr;
    // Runs after each hand-on (what the hub's delivery may call back).
    std::function<void(uint32_t)> m_OnDeliver;
};

// Keeps scheduled entries until RunAll; RemoveTasks aborts them.
class CManualScheduler : public IScheduler
{
public:
    // The two function pointers given to Schedule are not kept, so an entry is run or aborted
    // through the task's own Execute and OnAborted. The task pointer takes no reference here.
    struct SEntry
    {
        int64_t m_llDelay;
        std::string m_strName;
        IScheduledTask* m_pTask;
        void* m_pParameter;
        int32_t m_iValue;
    };

    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_TASK,
                  PFN_SCHEDULED_TASK_ABORT, void* pParameter, int32_t iValue) override
    {
        std::lock_guard lock(m_Mutex);
        // The delay is recorded but never waited for. szName becomes a std::string, so it must not
        // be null.
        m_Entries.push_back({llDelay, szName, pTask, pParameter, iValue});
        return true;
    }
    bool RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK) override
    {
        // Entries are first moved out under the lock and aborted after it, since OnAborted may
        // call this scheduler again. With tasks A, B, A queued, removing A returns 2 and leaves B.
        std::vector<SEntry> removed;
        {
            std::lock_guard lock(m_Mutex);
            for (auto it = m_Entries.begin(); it != m_Entries.end();)
            {
                if (it->m_pTask == pTask)
                {
                    removed.push_back(*it);
                    it = m_Entries.erase(it);
                }
                else
                    ++it;
            }
        }
        for (SEntry& entry : removed)
            entry.m_pTask->OnAborted(this, entry.m_pParameter, entry.m_iValue);
        return static_cast<int>(removed.size());
    }
    int AbortAll() override { return 0; }
    // Says no even for a task that is queued; GetQueueLength is the way to see entries.
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK) override { return false; }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK, void*, int32_t) override { return false; }
    int Poll() override { return SCHEDULER_POLL_IDLE; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int CountDueTasks() override { return 0; }
    int DumpQueue(char*, int) override { return 0; }
    bool Wait(CWaitableEvent*, uint32_t) override { return false; }
    int GetQueueLength() override
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(m_Entries.size());
    }

    void RunAll()
    {
        std::vector<SEntry> entries;
        {
            std::lock_guard lock(m_Mutex);
            // The swap empties the queue first, so whatever a task schedules while it runs waits
            // for the next RunAll.
            entries.swap(m_Entries);
        }
        for (SEntry& entry : entries)
        {
            // The answer is dropped: a task that asks to be armed again is not put back. Entries
            // run in the order they were scheduled, whatever their delays.
            bool bRearm = false;
            entry.m_pTask->Execute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
        }
    }

    std::mutex m_Mutex;
    std::atomic<int> m_iReferences{1};
    std::vector<SEntry> m_Entries;
};

// Keeps every datagram; completes each send at once.
class CKeepingDatagramSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        {
            std::lock_guard lock(m_Mutex);
            // Copied by length, so zero bytes are kept and the caller may reuse its buffer;
            // iLength must not be negative.
            m_Datagrams.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        }
        // The completion runs inside Send, before the caller sees the return value.
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 7000; }
    bool IsReady() override { return true; }

    size_t Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Datagrams.size();
    }

    std::mutex m_Mutex;
    std::vector<std::string> m_Datagrams;
};

// A link that carries plain datagrams to a keeping sender, ready for data.
struct SDatagramLink
{
    SDatagramLink()
    {
        m_pSender = new AutoDeleteSimpleObjectImpl<CKeepingDatagramSender>();
        m_pSender->AddRef();
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pContext->AddRef();
        m_pContext->m_iProtocol = CONNECTION_PROTOCOL_DATAGRAM;
        m_pContext->m_bDataDeliveryEnabled = true;
        // A second reference, meant for m_pdsSender; the destructor below gives back only the
        // first.
        m_pSender->AddRef();
        m_pContext->m_pdsSender = m_pSender;
    }
    ~SDatagramLink()
    {
        // The context goes first, while this link's own reference still keeps the sender alive.
        m_pContext->Release();
        m_pSender->Release();
    }
    // A copy would release both objects a second time.
    SDatagramLink(const SDatagramLink&) = delete;
    SDatagramLink& operator=(const SDatagramLink&) = delete;

    CKeepingDatagramSender* m_pSender;
    CMessagingConnectionContext* m_pContext;
};

// Media packets of one stream, owned here for the length of a test.
class CPacketMaker
{
public:
    // The packet and its descriptor as the hub reads it from the packet.
    SBinaryPacketFields* Make(uint32_t uiIndex, uint64_t ullTime, uint32_t uiFlags = 0,
                              const std::string& strPayload = std::string("\x00\x00\x00\x01\x41\x9A", 6),
                              SMediaPacketInfo* pInfo = nullptr)
    {
        SMediaPacketInfo info;
        // Fixed to device 5, type 1, index 0, which is the {5, 1, 0} stream of the tests.
        info.m_iDeviceID = 5;
        info.m_iChannelType = 1;
        info.m_iChannelIndex = 0;
        info.m_uiSequence = uiIndex;
        info.m_uiFlags = uiFlags;
        info.m_ullTime = ullTime;
        // For a literal argument strPayload ends with the call, so info must not leave Make; the
        // caller's descriptor is read back from the packet instead.
        info.m_pPayload = reinterpret_cast<const uint8_t*>(strPayload.data());
        info.m_iPayloadLength = static_cast<int32_t>(strPayload.size());
        m_Packets.push_back(std::make_unique<SBinaryPacketFields>());
        SBinaryPacketFields* pPacket = m_Packets.back().get();
        pPacket->SetFromMediaPacketInfo(info);
        if (pInfo)
            pPacket->GetMediaPacketInfo(*pInfo);
        return pPacket;
    }

    // Held by pointer, so packets handed out earlier stay in place as more are made.
    std::deque<std::unique_ptr<SBinaryPacketFields>> m_Packets;
};
