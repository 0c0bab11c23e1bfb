/*
 * Lets a test run scheduled work step by step on its own thread and look at what came out. Code
 * under test queues tasks on the hub's two CVirtualScheduler objects; CVirtualTime picks the task
 * due next from both, moves the shared clock g_llNow to its due time and runs it. What the tasks
 * pass to CPlaybackHub is kept in its vectors for the test to read. The file builders must agree
 * on offsets, times and counts, so MakeFrames yields the media and its index records together.
 */
#pragma once
// What the playback and upload tests share: a virtual clock that drives both
// the stopwatches and two schedulers (storage and sending), a hub that keeps
// what the agents hand it, and recording sets written byte by byte.

#include "foundation/ByteOrder.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "foundation/TextEncodings.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "records/SoftwareUpdates.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "records/MonitorMessage.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PlaybackTest
{
// Microseconds of the virtual clock; stopwatches read it as 10 ticks each.
inline std::atomic<int64_t> g_llNow{1000000};
// The clock is one for the whole process and is not set back between tests, so a test should rely
// on differences and not on absolute values.
inline int64_t VirtualTicks()
{
    return g_llNow.load() * 10;
}

// Tasks due at virtual times; run by CVirtualTime in due order.
class CVirtualScheduler : public IScheduler
{
public:
    // Holds plain pointers: no reference is taken on the task and the name is not copied, so both
    // must outlive the entry. The delay is kept beside the due time for queueing a task again.
    struct SEntry
    {
        int64_t m_llDue;
        int64_t m_llSerial;
        int64_t m_llDelay;
        const char* m_szName;
        IScheduledTask* m_pTask;
        PFN_SCHEDULED_TASK m_pfnExecute;
        PFN_SCHEDULED_TASK_ABORT m_pfnAbort;
        void* m_pParameter;
        int32_t m_iValue;
    };
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    // With the clock at 1000000 and a delay of 500000 the task is due at 1500000. Duplicates are
    // not looked for: the same task scheduled twice is queued twice.
    bool Schedule(int64_t llDelay, const char* szName, IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute,
                  PFN_SCHEDULED_TASK_ABORT pfnAbort, void* pParameter, int32_t iValue) override
    {
        std::lock_guard lock(m_Mutex);
        m_Entries.push_back(
            {g_llNow.load() + llDelay, m_llSerial++, llDelay, szName, pTask, pfnExecute, pfnAbort, pParameter, iValue});
        m_Names.push_back(szName);
        return true;
    }
    // Takes out the first entry that matches in all four values and leaves duplicates queued. The
    // abort callback runs on a copy after the lock is released, because m_Mutex is not recursive
    // and a callback that schedules something would otherwise deadlock.
    bool RemoveTasks(IScheduledTask* pTask, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        SEntry entry{};
        {
            std::lock_guard lock(m_Mutex);
            auto it = m_Entries.begin();
            while (it != m_Entries.end() && !(it->m_pTask == pTask && it->m_pfnExecute == pfnExecute &&
                                              it->m_pParameter == pParameter && it->m_iValue == iValue))
                ++it;
            if (it == m_Entries.end())
                return false;
            entry = *it;
            m_Entries.erase(it);
        }
        Abort(entry);
        return true;
    }
    // Must be called without m_Mutex held. An entry with both a task and an abort function gets
    // both calls, unlike RunEarliest, where a task takes the place of the function.
    void Abort(const SEntry& entry)
    {
        if (entry.m_pTask)
            entry.m_pTask->OnAborted(this, entry.m_pParameter, entry.m_iValue);
        if (entry.m_pfnAbort)
            entry.m_pfnAbort(this, entry.m_pParameter, entry.m_iValue);
    }
    // Matches by function alone, whichever task the entry belongs to. The queue may change during
    // an abort, so each search starts again from the front and also takes entries that a callback
    // has just added.
    int RemoveTasks(IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute) override
    {
        int iCount = 0;
        for (;;)
        {
            SEntry entry{};
            {
                std::lock_guard lock(m_Mutex);
                auto it = m_Entries.begin();
                while (it != m_Entries.end() && it->m_pfnExecute != pfnExecute)
                    ++it;
                if (it == m_Entries.end())
                    return iCount;
                entry = *it;
                m_Entries.erase(it);
            }
            ++iCount;
            Abort(entry);
        }
    }
    // Goes on until the queue is empty, so tasks added by the abort callbacks are aborted too.
    int AbortAll() override
    {
        int iCount = 0;
        for (;;)
        {
            SEntry entry{};
            {
                std::lock_guard lock(m_Mutex);
                if (m_Entries.empty())
                    return iCount;
                entry = m_Entries.front();
                m_Entries.erase(m_Entries.begin());
            }
            ++iCount;
            Abort(entry);
        }
    }
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute) override
    {
        std::lock_guard lock(m_Mutex);
        for (const SEntry& entry : m_Entries)
            if (entry.m_pfnExecute == pfnExecute)
                return true;
        return false;
    }
    // The task pointer takes no part in the match. A task that is being executed is out of the
    // queue and is not found.
    bool FindTask(IScheduledTask*, PFN_SCHEDULED_TASK pfnExecute, void* pParameter, int32_t iValue) override
    {
        std::lock_guard lock(m_Mutex);
        for (const SEntry& entry : m_Entries)
            if (entry.m_pfnExecute == pfnExecute && entry.m_pParameter == pParameter && entry.m_iValue == iValue)
                return true;
        return false;
    }
    // Polling and waiting do nothing here; tasks run only through RunEarliest.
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
    // The earliest entry's due time; false when empty.
    bool NextDue(int64_t& llDue, int64_t& llSerial)
    {
        std::lock_guard lock(m_Mutex);
        if (m_Entries.empty())
            return false;
        auto best = m_Entries.begin();
        // Entries are not sorted by time, so each is looked at. Equal due times go to the lower
        // serial, which keeps the order of scheduling. RunEarliest must choose by the same rule,
        // or RunUntil would compare one task and run another.
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
            if (it->m_llDue < best->m_llDue || (it->m_llDue == best->m_llDue && it->m_llSerial < best->m_llSerial))
                best = it;
        llDue = best->m_llDue;
        llSerial = best->m_llSerial;
        return true;
    }
    // Takes the entry out and runs it without the lock, so the task can schedule and remove
    // others. A RemoveTasks aimed at the running entry itself does not find it and does not stop a
    // rearm.
    bool RunEarliest()
    {
        SEntry entry{};
        {
            std::lock_guard lock(m_Mutex);
            if (m_Entries.empty())
                return false;
            auto best = m_Entries.begin();
            for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
                if (it->m_llDue < best->m_llDue ||
                    (it->m_llDue == best->m_llDue && it->m_llSerial < best->m_llSerial))
                    best = it;
            entry = *best;
            m_Entries.erase(best);
        }
        // The clock only goes forward: a task due at 5 when the clock shows 8 runs at 8.
        if (entry.m_llDue > g_llNow.load())
            g_llNow.store(entry.m_llDue);
        bool bRearm = false;
        if (entry.m_pTask)
            entry.m_pTask->Execute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
        else
            entry.m_pfnExecute(this, entry.m_pParameter, entry.m_iValue, &bRearm);
        if (bRearm)
        {
            std::lock_guard lock(m_Mutex);
            // The delay counts from the clock after the run: 500000 at 2000000 gives 2500000. The
            // new serial puts the task behind those already queued for the same moment.
            m_Entries.push_back({g_llNow.load() + entry.m_llDelay, m_llSerial++, entry.m_llDelay, entry.m_szName,
                                 entry.m_pTask,
                                 entry.m_pfnExecute, entry.m_pfnAbort, entry.m_pParameter, entry.m_iValue});
        }
        return true;
    }
    bool Has(const std::string& strName)
    {
        std::lock_guard lock(m_Mutex);
        for (const SEntry& entry : m_Entries)
            if (strName == entry.m_szName)
                return true;
        return false;
    }
    // The name from each Schedule call, with repeats. Running or removing a task takes nothing
    // away and a rearm adds nothing; Has tells what is still waiting.
    std::vector<std::string> m_Names;

private:
    std::mutex m_Mutex;
    std::vector<SEntry> m_Entries;
    int64_t m_llSerial = 0;
};

// Runs the two schedulers' tasks in due order, moving the clock.
class CVirtualTime
{
public:
    // Both schedulers must outlive this object. Two such objects must not overlap, since the
    // destructor of one would take the stopwatch source from the other.
    CVirtualTime(CVirtualScheduler& first, CVirtualScheduler& second) : m_First(first), m_Second(second)
    {
        SetStopwatchRawTicksSource(&VirtualTicks);
    }
    ~CVirtualTime() { SetStopwatchRawTicksSource(nullptr); }
    // Runs every task due up to the time (or until iMaxTasks ran); the clock
    // ends at the time.
    int RunUntil(int64_t llUntil, int iMaxTasks = 1000000)
    {
        int iRun = 0;
        // The queues are asked again after each task, because a task may add or remove others. The
        // limit ends the loop when a task keeps rearming with a delay of 0.
        while (iRun < iMaxTasks)
        {
            int64_t llDue1 = 0, llSerial1 = 0, llDue2 = 0, llSerial2 = 0;
            const bool b1 = m_First.NextDue(llDue1, llSerial1);
            const bool b2 = m_Second.NextDue(llDue2, llSerial2);
            if (!b1 && !b2)
                break;
            CVirtualScheduler* pNext = nullptr;
            int64_t llDue = 0;
            // Serials are counted per scheduler and cannot order tasks across the two, so a tie
            // goes to the first scheduler.
            if (b1 && (!b2 || llDue1 <= llDue2))
            {
                pNext = &m_First;
                llDue = llDue1;
            }
            else
            {
                pNext = &m_Second;
                llDue = llDue2;
            }
            // A task due exactly at the end time still runs.
            if (llDue > llUntil)
                break;
            pNext->RunEarliest();
            ++iRun;
        }
        // Also reached when iMaxTasks ended the loop; tasks left behind may then be overdue and
        // run at this later time.
        if (g_llNow.load() < llUntil)
            g_llNow.store(llUntil);
        return iRun;
    }
    int RunFor(int64_t llMicroseconds) { return RunUntil(g_llNow.load() + llMicroseconds); }

private:
    CVirtualScheduler& m_First;
    CVirtualScheduler& m_Second;
};

// One playback packet as the hub got it.
struct SSentPiece
{
    int32_t m_iType = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiFrame = 0;
    uint32_t m_uiFrames = 0;
    uint32_t m_uiCommandIndex = 0;
    uint32_t m_uiCounter = 0;
    int32_t m_iPlaybackID = 0;
    int32_t m_iDeviceID = 0;
    uint64_t m_ullTime = 0;
    int64_t m_llArrival = 0;
    std::vector<uint32_t> m_Route;
    std::string m_Data;
};

// A hub that keeps the records handed to it. Packets are free-standing
// records the hub owns; in link mode they are kept in flight until the test
// completes them.
class CPlaybackHub : public CNullMessagingHub
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    IScheduler* GetStorageScheduler() override { return &m_StorageScheduler; }
    IScheduler* GetSendingScheduler() override { return &m_SendingScheduler; }
    // Main and storage share one queue, since CVirtualTime drives just two and a third would never
    // run.
    IScheduler* GetMainScheduler() const override { return const_cast<CVirtualScheduler*>(&m_StorageScheduler); }
    CMediaRecorderConfiguration* GetRecorderConfiguration() override { return &m_Configuration; }
    CSoftwareUpdatesConfiguration* GetSoftwareUpdateProperties() override { return &m_Updates; }
    SBinaryPacketFields* AllocateBinaryPacket(int32_t iType) override
    {
        std::lock_guard lock(m_Mutex);
        // Lets a test play out a shortage of packets. An empty pool also gives null, below.
        if (m_bNoPackets)
            return nullptr;
        if (m_pPool)
        {
            SBinaryPacketFields* pPacket = m_pPool->GetAvailable();
            if (pPacket)
            {
                pPacket->ResetState();
                pPacket->m_uiPoolStatus.store(bpsLock);
                pPacket->m_bptPacketType = static_cast<uint32_t>(iType);
            }
            return pPacket;
        }
        // Packets live as long as the hub. The vector holds pointers, so its growth does not move
        // packets already handed out.
        m_Packets.push_back(std::make_unique<SBinaryPacketFields>());
        SBinaryPacketFields* pPacket = m_Packets.back().get();
        pPacket->ResetState();
        pPacket->m_bptPacketType = static_cast<uint32_t>(iType);
        return pPacket;
    }
    int32_t GetNumberOfAvailablePackets() override
    {
        // Without a pool this is a number set by the test; allocating does not lower it.
        return m_pPool ? m_pPool->GetNumberOfAvailablePackets() : m_iAvailablePackets;
    }
    bool SendPlaybackPacket(const SPlaybackPacketInfo& info, SBinaryPacketFields* pPacket, bool* pbNotConsumed) override
    {
        // Route and payload are copied, so the piece does not depend on the packet once the call
        // returns.
        SSentPiece piece;
        piece.m_iType = info.m_iChannelType;
        piece.m_uiFlags = info.m_uiFlags;
        piece.m_uiFrame = info.m_uiPlaybackWord1;
        piece.m_uiFrames = info.m_uiPlaybackWord2;
        piece.m_uiCommandIndex = info.m_uiPlaybackWord4;
        piece.m_uiCounter = info.m_uiSequence;
        piece.m_iPlaybackID = info.m_iChannelIndex;
        piece.m_iDeviceID = info.m_iDeviceID;
        piece.m_ullTime = info.m_ullTime;
        piece.m_llArrival = g_llNow.load();
        piece.m_Route.assign(info.m_puiRoute, info.m_puiRoute + info.m_iRouteCount);
        if (info.m_iPayloadLength > 0)
            piece.m_Data.assign(reinterpret_cast<const char*>(info.m_pPayload), size_t(info.m_iPayloadLength));
        std::lock_guard lock(m_Mutex);
        m_Pieces.push_back(piece);
        if (m_bLinkMode)
        {
            // The packet counts as pending on one transport, and the false below reports it as
            // taken until CompleteInFlight. Outside link mode the caller has it back at once.
            pPacket->m_iPendingTransports.store(1);
            m_InFlight.push_back(pPacket);
            *pbNotConsumed = false;
        }
        else
            *pbNotConsumed = true;
        return true;
    }
    bool SendPlaybackLocation(const SPlaybackListInfo& info, SBinaryPacketFields*, bool* pbNotConsumed) override
    {
        std::lock_guard lock(m_Mutex);
        m_Locations.push_back(info);
        *pbNotConsumed = true;
        return true;
    }
    // The monitor ids are not looked at: an empty list is unavailable, and a filled one follows
    // m_bAvailable.
    bool IsMonitorAvailableForPlayback(const int32_t*, int32_t iCount) override { return iCount > 0 && m_bAvailable; }
    int32_t DistributeMonitorMessage(SMonitorMessage& message, int32_t) override
    {
        std::lock_guard lock(m_Mutex);
        m_Messages.push_back(message);
        // The bytes are kept apart, so a test need not use the Data pointer after the call. A
        // message without data adds an empty string, which keeps both vectors matched by index.
        if (message.Data && message.DataSize > 0)
            m_MessageData.emplace_back(reinterpret_cast<const char*>(message.Data), size_t(message.DataSize));
        else
            m_MessageData.emplace_back();
        return 1;
    }
    bool IsRecordingFile(const WideString& wsDirectory, const WideString& wsName) override
    {
        // With no name set, nothing counts as being recorded, not even for an empty query.
        return !m_wsRecordingName.empty() && wsName == m_wsRecordingName && wsDirectory == m_wsRecordingDirectory;
    }
    // Link mode: the packets in flight are reported sent.
    int CompleteInFlight(int iCode = 0)
    {
        // The list is swapped out under the lock and completed outside it, because a completion
        // may send again and SendPlaybackPacket takes the same mutex. Packets sent meanwhile wait
        // for the next call.
        std::vector<SBinaryPacketFields*> packets;
        {
            std::lock_guard lock(m_Mutex);
            packets.swap(m_InFlight);
        }
        for (SBinaryPacketFields* pPacket : packets)
            pPacket->HandleData(nullptr, 0, iCode);
        return static_cast<int>(packets.size());
    }
    std::vector<SSentPiece> TakePieces()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Pieces, {});
    }

    CVirtualScheduler m_StorageScheduler;
    CVirtualScheduler m_SendingScheduler;
    CMediaRecorderConfiguration m_Configuration;
    CSoftwareUpdatesConfiguration m_Updates;
    // When set, packets come from this pool (upload tests).
    CBinaryPacketsPool* m_pPool = nullptr;
    std::mutex m_Mutex;
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_Packets;
    std::vector<SBinaryPacketFields*> m_InFlight;
    std::vector<SSentPiece> m_Pieces;
    std::vector<SPlaybackListInfo> m_Locations;
    std::vector<SMonitorMessage> m_Messages;
    std::vector<std::string> m_MessageData;
    bool m_bLinkMode = false;
    bool m_bAvailable = true;
    bool m_bNoPackets = false;
    int32_t m_iAvailablePackets = 1000;
    WideString m_wsRecordingDirectory;
    WideString m_wsRecordingName;
};

// One index record: time (µs), position, size, type.
struct SFixtureRecord
{
    uint64_t m_ullTime;
    uint64_t m_ullPosition;
    uint32_t m_uiSize;
    int32_t m_iType;
};

// A temporary recordings root.
class CTempRoot
{
public:
    CTempRoot()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        // On failure m_strRoot stays empty, which a test has to check before writing.
        char szTemplate[] = "/tmp/velvane-playback-XXXXXX";
        if (mkdtemp(szTemplate))
            m_strRoot = szTemplate;
    }
    ~CTempRoot()
    {
        std::error_code error;
        std::filesystem::remove_all(m_strRoot, error);
    }
    std::string Path(const std::string& strRelative) const { return m_strRoot + "/" + strRelative; }
    void Write(const std::string& strRelative, const std::string& strBytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(Path(strRelative)).parent_path());
        // Replaces an existing file. The temporary stream closes at the end of the statement, so
        // the file can be read or given new times right after. A failure is not reported.
        std::ofstream(Path(strRelative), std::ios::binary) << strBytes;
    }
    std::string m_strRoot;
};

// The description of a set.
inline std::string Description(int32_t iDeviceID, const std::string& strStart, int32_t iVideoBitrate,
                               int32_t iFrameRate, int32_t iAudioBitrate, const std::string& strExtension = ".bin",
                               const std::string& strExtra = "", int32_t iVideoIndex = 0, int32_t iAudioIndex = 0)
{
    // Values are put in without escaping, so callers must pass text that is valid inside XML.
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\" kzt:LocalDevice=\"false\">"
                    "<kzt:MediaFileType>Mixed File</kzt:MediaFileType>";
    s += "<kzt:DeviceID>" + std::to_string(iDeviceID) + "</kzt:DeviceID>";
    s += "<kzt:StartingTime>" + strStart + "</kzt:StartingTime>";
    s += "<kzt:MediaFileExtension>" + strExtension + "</kzt:MediaFileExtension>";
    // Either a bitrate or a frame rate is enough for a video channel, while audio needs a bitrate:
    // 8000, 2 and 0 describe video only.
    if (iVideoBitrate > 0 || iFrameRate > 0)
        s += "<kzt:VideoChannel kzt:Index=\"" + std::to_string(iVideoIndex) + "\"><kzt:Bitrate>" +
             std::to_string(iVideoBitrate) + "</kzt:Bitrate><kzt:FrameRate>" + std::to_string(iFrameRate) +
             "</kzt:FrameRate></kzt:VideoChannel>";
    if (iAudioBitrate > 0)
        s += "<kzt:AudioChannel kzt:Index=\"" + std::to_string(iAudioIndex) + "\"><kzt:Bitrate>" +
             std::to_string(iAudioBitrate) + "</kzt:Bitrate></kzt:AudioChannel>";
    s += strExtra;
    s += "</kzt:MediaFileDescription>";
    return s;
}

// A version-2 index (with its header) of the records.
inline std::string IndexV2(const std::vector<SFixtureRecord>& records)
{
    // The header takes 4 bytes and each record 25, so the 41 records of a 40-frame set make 4 + 41
    // * 25 = 1029 bytes.
    std::string s(4, '\0');
    WriteUInt32LE(2, reinterpret_cast<uint8_t*>(s.data()));
    for (const SFixtureRecord& r : records)
    {
        uint8_t ab[25];
        WriteUInt64LE(r.m_ullTime, ab);
        WriteUInt64LE(r.m_ullPosition, ab + 8);
        WriteUInt32LE(r.m_uiSize, ab + 16);
        WriteUInt32LE(0, ab + 20);
        ab[24] = static_cast<uint8_t>(r.m_iType);
        s.append(reinterpret_cast<const char*>(ab), 25);
    }
    return s;
}

// A version-0 index (".index", no header).
inline std::string IndexV0(const std::vector<SFixtureRecord>& records)
{
    std::string s;
    for (const SFixtureRecord& r : records)
    {
        // Time and size are left out, and only the low 32 bits of the position are kept, so
        // positions must stay below 4 GiB.
        uint8_t ab[5];
        ab[0] = static_cast<uint8_t>(r.m_iType);
        WriteUInt32LE(static_cast<uint32_t>(r.m_ullPosition), ab + 1);
        s.append(reinterpret_cast<const char*>(ab), 5);
    }
    return s;
}

// Frames of the given sizes, each filled with a pattern of its number, and
// the index records of them every llInterval µs (type 1), closed by an end
// record of type 8.
inline void MakeFrames(const std::vector<uint32_t>& sizes, uint64_t ullInterval, std::string& media,
                       std::vector<SFixtureRecord>& records, uint64_t ullHeader = 0)
{
    media.assign(ullHeader, 'H');
    records.clear();
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        // Pushed before the bytes, while media.size() is still the frame's start. With 50-byte
        // frames every 500000 µs and no header, frame 14 starts at byte 700 and has time 7000000.
        records.push_back({i * ullInterval, media.size(), sizes[i], 1});
        // Byte 2 of frame 1 is 31 + 14 = 45. Neighbouring frames begin with different values, so
        // wrong frames or offsets show in the data.
        for (uint32_t j = 0; j < sizes[i]; ++j)
            media.push_back(static_cast<char>((i * 31 + j * 7) & 0xFF));
    }
    // Marks the total length: 40 such frames end at 20000000 µs and byte 2000. There is thus one
    // record more than there are frames, even for an empty list.
    records.push_back({sizes.size() * ullInterval, media.size(), 0, 8});
}
} // namespace PlaybackTest
