/*
 * Stands in for the network and the hub around a CMessagingConnectionContext, so tests can drive
 * one without sockets. Bytes queued with Arrive are taken out by the context through Receive, what
 * it decodes comes back as hub callbacks, and its replies gather in the connection's output or in
 * the sender's datagrams. Public fields act as switches that a test sets before a step and as
 * counters it reads afterwards. SAcceptedLink ties a connection, a started context and the hub
 * together; the datagram parts are handed over unstarted. Events, log texts and a few counters are
 * guarded for use across threads, the rest is plain data.
 */
#pragma once
// An in-memory connection and a recording hub for connection context tests.

#include "documents/XMLDocument.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionContextHub.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Input arrives in the pieces the test gives; output is collected.
class CMemoryConnection : public IInternetConnection
{
public:
    void Arrive(const std::string& strPiece)
    {
        // An empty piece is not queued: it would make the read queue report input while Receive
        // had nothing to return.
        if (!strPiece.empty())
            m_Pieces.push_back(strPiece);
        // Even an empty arrival ends the inactivity, and nothing in this class sets it again; a
        // test that needs it back sets the field.
        m_bInactive = false;
    }

    void Disconnect() override
    {
        ++m_iDisconnects;
        // Pieces still queued stay readable after this, and Send does not look at the status.
        m_iStatus = CONNECTION_STATUS_CLOSED;
    }
    int GetCurrentWriteQueueLength() override { return m_iQueued.load(); }
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override
    {
        // A refusal returns before anything is stored, counted or completed, so the completion
        // handler is not called for it.
        if (m_bRefuse || iSize < 0)
            return 0;
        m_strOutput.append(static_cast<const char*>(pData), static_cast<size_t>(iSize));
        ++m_iSends;
        if (pCompletion)
        {
            // Held or not, the bytes are already in the output; only the handler's call is put off
            // until CompleteHeld. The handler must therefore stay alive until then.
            if (m_bHoldCompletions)
                m_Held.push_back(pCompletion);
            else
                pCompletion->HandleData(pData, iSize, 0);
        }
        return iSize;
    }
    bool RequestWritableEvent() override
    {
        ++m_iWritableRequests;
        return m_bWritableEvents;
    }
    // Taken only when m_bGathered; the pieces are joined into the output.
    int SendGathered(const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                     IDataTransportHandler* pCompletion) override
    {
        // This answer differs from the 0 of a refusal, so a test can tell a transport without
        // gathered sends from one that takes nothing now.
        if (!m_bGathered)
            return SEND_GATHERED_NOT_SUPPORTED;
        if (m_bRefuse)
            return 0;
        int iTotal = 0;
        for (int i = 0; i < iCount; ++i)
        {
            m_strOutput.append(static_cast<const char*>(pPieces[i].m_pData), static_cast<size_t>(pPieces[i].m_iLength));
            iTotal += pPieces[i].m_iLength;
        }
        m_GatheredPieces.push_back(iCount);
        // The handler gets the caller's completion data with the total length, not the pieces.
        // Gathered sends ignore m_bHoldCompletions and leave m_iSends alone; they are counted by
        // the entries of m_GatheredPieces.
        if (pCompletion)
            pCompletion->HandleData(pCompletionData, iTotal, 0);
        return iTotal;
    }
    int Receive(void* pBuffer, int iSize) override
    {
        if (m_Pieces.empty() || iSize <= 0)
            return 0;
        // One call reads from one piece at most, so the test's cuts are kept. With pieces of 10
        // and 3 bytes and a 4-byte buffer, successive calls return 4, 4, 2 and 3.
        std::string& strPiece = m_Pieces.front();
        const int iCount = std::min(iSize, static_cast<int>(strPiece.size()));
        memcpy(pBuffer, strPiece.data(), static_cast<size_t>(iCount));
        strPiece.erase(0, static_cast<size_t>(iCount));
        if (strPiece.empty())
            m_Pieces.pop_front();
        return iCount;
    }
    int GetConnectionStatus() override { return m_iStatus; }
    int Reconnect() override { return RECONNECT_NOT_POSSIBLE; }
    int GetReadQueueState() override
    {
        // Queued input is reported ahead of the closed state, so a reader can drain what arrived
        // before the link ended.
        if (!m_Pieces.empty())
            return READ_QUEUE_INPUT_SIGNALLED;
        return m_iStatus == CONNECTION_STATUS_CLOSED ? READ_QUEUE_CLOSED : READ_QUEUE_OPEN;
    }
    int GetAvailableReadQueueLength() override
    {
        // Only the front piece counts, which matches what a single Receive can deliver.
        return m_Pieces.empty() ? 0 : static_cast<int>(m_Pieces.front().size());
    }
    int GetAvailableWriteQueueLength() override { return m_iWriteSpace; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 4000; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool IsInactiveLongerThan(int64_t) override { return m_bInactive; }

    void CompleteHeld()
    {
        std::vector<IDataTransportHandler*> held;
        // The list is emptied before the handlers run, so a handler that sends again adds to a
        // fresh list and not to the one being walked. Completions held in that way wait for the
        // next call.
        held.swap(m_Held);
        for (IDataTransportHandler* pHandler : held)
            pHandler->HandleData(nullptr, 0, 0);
    }

    std::deque<std::string> m_Pieces;
    std::string m_strOutput;
    std::vector<IDataTransportHandler*> m_Held;
    // Set by the test alone: sending does not raise it, nor does it lower m_iWriteSpace, so a full
    // queue has to be staged by hand.
    std::atomic<int> m_iQueued{0};
    // Read by the set's step on its own thread.
    std::atomic<int> m_iStatus{CONNECTION_STATUS_CONNECTED};
    int m_iWriteSpace = 1 << 20;
    int m_iDisconnects = 0;
    int m_iSends = 0;
    bool m_bRefuse = false;
    bool m_bGathered = false;
    bool m_bWritableEvents = false; // RequestWritableEvent promises an event
    int m_iWritableRequests = 0;
    std::vector<int> m_GatheredPieces; // piece count of each gathered send
    bool m_bHoldCompletions = false;
    bool m_bInactive = true;
};

// Collects the datagrams it is given.
class CMemoryDatagramSender : public IPacketsSender
{
public:
    void Disconnect() override { ++m_iDisconnects; }
    bool SetDestination(const char* szHost, bool, bool, int iPort) override
    {
        m_strDestination = std::string(szHost ? szHost : "") + ":" + std::to_string(iPort);
        return true;
    }
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        // Each call makes its own entry, so datagram boundaries can be checked, unlike in the
        // connection's joined output.
        m_Datagrams.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return m_strDestination.c_str(); }
    int GetLocalPort() override { return 7000; }
    bool IsReady() override { return true; }

    std::vector<std::string> m_Datagrams;
    std::string m_strDestination;
    int m_iDisconnects = 0;
};

// What the hub was asked to do, as text lines the tests compare.
class CRecordingHub : public IConnectionContextHub
{
public:
    CRecordingHub() : m_Pool(64) {}

    // The counts are constants and Release deletes nothing, so the hub lives as long as the test's
    // own variable and must outlast the contexts that use it.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool IsStopping() override { return m_bStopping; }
    void GetConnectionSwitches(bool* pbPlain, bool* pbSecure) override
    {
        *pbPlain = m_bPlain;
        *pbSecure = m_bSecure;
    }
    bool GetTLSOption() const override { return false; }
    IScheduler* ChooseSendingScheduler() override { return m_pScheduler; }
    SBinaryPacketFields* AllocateBinaryPacket(int32_t iCode) override
    {
        // When the pool has no packet to give, the null goes back to the caller as it is.
        SBinaryPacketFields* pPacket = m_Pool.GetAvailable();
        if (pPacket)
        {
            pPacket->ResetState();
            pPacket->m_uiPoolStatus.store(bpsLock);
            pPacket->m_bptPacketType = static_cast<uint32_t>(iCode);
        }
        return pPacket;
    }
    bool ProcessContextPacket(CMessagingConnectionContext*, SBinaryPacketFields* pPacket, bool*) override
    {
        // A packet of type 7 with length 12 is recorded as "packet 7 12". The bool argument is
        // left untouched.
        Record("packet " + std::to_string(pPacket->m_bptPacketType) + " " + std::to_string(pPacket->m_iPacketLength));
        return true;
    }
    bool HandleMessageElement(EMessageElementKind ekKind, CMessagingConnectionContext*,
                              SReceivedMessageRecord& record) override
    {
        WideString wsName;
        record.GetCurrentElement().GetName(wsName);
        // Each wide character is cut to one byte, which keeps ASCII names intact and would garble
        // others.
        std::string strName(wsName.begin(), wsName.end());
        Record("element " + std::to_string(ekKind) + " " + strName);
        // Ends the link from inside the callback, while the context is still in its conversation
        // step. The event is already recorded, so the test sees it either way.
        if (m_bDisconnectOnElement && m_pContext)
            m_pContext->Disconnect();
        if (m_iReadAdditional > 0 && m_pContext)
        {
            std::string strData(static_cast<size_t>(m_iReadAdditional), '\0');
            // Reads the bytes that follow the element from within its callback. A failed or empty
            // read is recorded as "additional " with nothing after it, because a negative count is
            // raised to 0.
            const int iRead = m_pContext->ReadAdditionalData(record, strData.data(), m_iReadAdditional);
            Record("additional " + strData.substr(0, static_cast<size_t>(std::max(iRead, 0))));
        }
        return true;
    }
    bool HandleContextTermination(CMessagingConnectionContext*) override
    {
        ++m_iTerminations;
        return true;
    }
    bool CreateMaintenanceMessageString(int32_t iType, CMessagingConnectionContext*, std::string& strText) override
    {
        strText = "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:MaintenanceMessage kzt:Type=\"" + std::to_string(iType) +
                  "\"/></kzt:Message>";
        Record("maintenance " + std::to_string(iType));
        return true;
    }
    bool BuildDeviceConnectionMessages(int32_t iDeviceID, CMessagingConnectionContext*,
                                       std::vector<std::string>& texts) override
    {
        // A negative device id stands for a failed build: the list stays as it was. Otherwise one
        // text is appended to whatever the list holds.
        if (iDeviceID < 0)
            return false;
        texts.push_back("<kzt:Message xmlns:kzt=\"urn:k\"><kzt:CaptureDeviceConfig kzt:ID=\"" +
                        std::to_string(iDeviceID) + "\"/></kzt:Message>");
        return true;
    }
    bool BuildStartMessage(CMessagingConnectionContext*, std::string& strText) override
    {
        strText = "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:MaintenanceMessage kzt:Type=\"5\"/></kzt:Message>";
        return true;
    }
    bool BuildClientMessages(CMessagingConnectionContext*, std::vector<std::string>&) override { return false; }
    bool EnqueuePushDataMessage(CMessagingConnectionContext*, const void*, int) override { return false; }

    void Record(const std::string& strEvent)
    {
        std::lock_guard lock(m_EventsMutex);
        m_Events.push_back(strEvent);
    }
    std::vector<std::string> Events()
    {
        // Returns a copy made under the lock, so a test can compare it while other threads go on
        // recording.
        std::lock_guard lock(m_EventsMutex);
        return m_Events;
    }

    CBinaryPacketsPool m_Pool;
    std::mutex m_EventsMutex;
    std::vector<std::string> m_Events;
    IScheduler* m_pScheduler = nullptr;
    // Needed by m_bDisconnectOnElement and m_iReadAdditional, which do nothing while it is null.
    // It holds no reference.
    CMessagingConnectionContext* m_pContext = nullptr;
    int m_iReadAdditional = 0;
    std::atomic<int> m_iTerminations{0};
    bool m_bStopping = false;
    bool m_bDisconnectOnElement = false;
    bool m_bPlain = true;
    bool m_bSecure = true;
};

// Keeps the texts of the records it is given.
class CTextsLogger : public IXMLLogger
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogXML(int, const CXMLDocument* pRecord) override
    {
        std::string strText;
        pRecord->GetRoot().GetAttributeUtf8(u"kzt:Text", strText);
        std::string strRecord;
        pRecord->SaveToUtf8Text(strRecord);
        // The strings are built before the lock is taken, and both lists grow under one lock, so
        // equal indexes belong to the same record.
        std::lock_guard lock(m_Mutex);
        m_Texts.push_back(strText);
        m_Records.push_back(strRecord);
    }
    int Count(const std::string& strText)
    {
        std::lock_guard lock(m_Mutex);
        // Counts texts equal to the whole argument; RecordsWith is the one that matches a part,
        // and it searches the saved XML.
        return static_cast<int>(std::count(m_Texts.begin(), m_Texts.end(), strText));
    }
    // The whole records that hold the part.
    std::vector<std::string> RecordsWith(const std::string& strPart)
    {
        std::lock_guard lock(m_Mutex);
        std::vector<std::string> found;
        for (const std::string& strRecord : m_Records)
            if (strRecord.find(strPart) != std::string::npos)
                found.push_back(strRecord);
        return found;
    }

    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
    std::vector<std::string> m_Records;
};

// A frame around a body.
inline std::string MakeFrame(const std::string& strBody)
{
    std::string strFrame("\x01\x2A\x53\xE8", 4);
    const uint32_t uiLength = static_cast<uint32_t>(strBody.size());
    // The length goes out lowest byte first whatever the host's order: a body of 300 bytes, 0x12C,
    // gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        strFrame.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
    return strFrame + strBody;
}

// A server-side accepted link over a memory connection.
struct SAcceptedLink
{
    explicit SAcceptedLink(CRecordingHub& hub, IXMLLogger* pLogger = nullptr)
    {
        m_pConnection = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
        m_pConnection->AddRef();
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pContext->AddRef();
        m_pContext->StartTCPConnectionProtocol(&hub, m_pConnection, true, "peer.example", "10.0.0.9", 5000, false,
                                               pLogger, nullptr, cfKztBinary, false);
        // The hub keeps one context, so with two links on one hub its switches act on the link
        // made last.
        hub.m_pContext = m_pContext;
    }
    ~SAcceptedLink()
    {
        // The context is disconnected while both references are still held, so the connection is
        // there for whatever the shutdown calls on it.
        m_pContext->Disconnect();
        m_pContext->Release();
        m_pConnection->Release();
    }
    bool Feed(const std::string& strBytes)
    {
        m_pConnection->Arrive(strBytes);
        // Conversation runs under the context's step lock, as in a server's polling thread. The
        // result tells whether the link goes on; false does not disconnect it here.
        CMutualExclusionLock lock(m_pContext->m_mxStep);
        return m_pContext->Conversation();
    }

    CMemoryConnection* m_pConnection;
    CMessagingConnectionContext* m_pContext;
};

// What a datagram link under test is made of, each with one reference: the
// scheduler the hub lends out, a sender that keeps what is sent, and a
// context not started yet.
struct SDatagramLinkParts
{
    CScheduler* m_pScheduler;
    CMemoryDatagramSender* m_pSender;
    CMessagingConnectionContext* m_pContext;
};

// The caller releases all three parts. The hub gets the scheduler without a reference of its own,
// so the scheduler must outlive its use there, and hub.m_pContext is not set.
inline SDatagramLinkParts MakeDatagramLinkParts(CRecordingHub& hub)
{
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    hub.m_pScheduler = pScheduler;
    auto* pSender = new AutoDeleteSimpleObjectImpl<CMemoryDatagramSender>();
    pSender->AddRef();
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    return {pScheduler, pSender, pContext};
}
