/*
 * Passes each incoming item on to registered handlers, either to one chosen by id or to all of
 * them. AddHandler fills the list, FindById turns an id into a position for the routed calls, and
 * the broadcasts loop over the list directly. The calls are made one after another on the caller's
 * thread, so a slow handler delays those behind it. Registration has to be finished before traffic
 * starts, as nothing here locks the list.
 */
#include "live/MonitorHandlersVector.h"

#include "foundation/TraceFrame.h"

CMonitorHandlersVector::~CMonitorHandlersVector()
{
    Clear();
}

// A null handler gets 0, an id FindById never matches. On a new list the first handler gets id 1
// and sits at index 0, the second id 2 at index 1, which is the relation FindById relies on.
int32_t CMonitorHandlersVector::AddHandler(IMonitorHandler* pHandler)
{
    TRACE_FRAME("MHV::AH");
    if (!pHandler)
        return 0;
    pHandler->AddRef();
    m_Handlers.push_back(pHandler);
    return ++m_iLastID;
}

void CMonitorHandlersVector::Clear()
{
    TRACE_FRAME("MHV::C");
    std::vector<IMonitorHandler*> handlers;
    // The list is emptied before the first Release, so if a handler's release leads back here,
    // FindById and the broadcasts find no handlers instead of released ones.
    handlers.swap(m_Handlers);
    for (IMonitorHandler* pHandler : handlers)
        pHandler->Release();
}

// With three handlers, id 3 gives index 2, while 0, 4 and negative ids give null. The range test
// must come before the cast, since id 0 would turn into a huge index. The pointer is borrowed: no
// reference is added for the caller.
IMonitorHandler* CMonitorHandlersVector::FindById(int32_t iHandlerID) const
{
    TRACE_FRAME("MHV::FBI");
    if (iHandlerID < 1 || iHandlerID > GetCount())
        return nullptr;
    return m_Handlers[static_cast<size_t>(iHandlerID - 1)];
}

int32_t CMonitorHandlersVector::SendMonitorMessage(int32_t iHandlerID, SMonitorMessage& message)
{
    TRACE_FRAME("MHV::SMM");
    TRACE_WATCH(iHandlerID);
    if (IMonitorHandler* pHandler = FindById(iHandlerID))
    {
        pHandler->DispatchMonitorMessage(message);
        return 1;
    }
    // An unknown id, 0 included, turns the message into a broadcast. The same non-const message
    // goes to each handler in turn, so what one changes the next one sees. The answer is 0 even if
    // the list is empty.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->DispatchMonitorMessage(message);
    return 0;
}

bool CMonitorHandlersVector::SendRoutedRecordToHandler(const SPlaybackPacketInfo& info, int32_t iHandlerID)
{
    TRACE_FRAME("MHV::SRRTH");
    IMonitorHandler* pHandler = FindById(iHandlerID);
    // Unlike SendMonitorMessage there is no fallback to the other handlers; the caller learns from
    // false that nobody got the record.
    if (!pHandler)
        return false;
    pHandler->HandlePlaybackPacket(info);
    return true;
}

bool CMonitorHandlersVector::SendRoutedPacketType32ToHandler(const SPlaybackListInfo& info, int32_t iHandlerID)
{
    TRACE_FRAME("MHV::SRPT32TH");
    IMonitorHandler* pHandler = FindById(iHandlerID);
    if (!pHandler)
        return false;
    pHandler->HandlePlaybackList(info);
    return true;
}

bool CMonitorHandlersVector::SendBinaryPacketToHandler(SBinaryPacketFields& packet, int32_t iValue1,
                                                       int32_t iValue2, int32_t iHandlerID)
{
    TRACE_FRAME("MHV::SBPTH");
    IMonitorHandler* pHandler = FindById(iHandlerID);
    if (!pHandler)
        return false;
    // The same handler operation as in BroadcastBinaryPacket, so a handler can't tell from the
    // call whether the packet was routed to it or broadcast.
    pHandler->HandleRecordByKind(packet, iValue1, iValue2);
    return true;
}

void CMonitorHandlersVector::BroadcastCaptureDeviceConfig(const CCaptureDeviceConfiguration& config)
{
    TRACE_FRAME("MHV::BCDC");
    // As in the other broadcasts, the loop runs over m_Handlers itself. A handler must not cause
    // AddHandler or Clear from inside its call, because changing the vector would invalidate the
    // iteration.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->AcceptCaptureDeviceConfig(config);
}

void CMonitorHandlersVector::BroadcastCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MHV::BCDS");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->AcceptCaptureDeviceStatus(status);
}

void CMonitorHandlersVector::BroadcastCaptureDeviceRules(const CCaptureDeviceRules& rules)
{
    TRACE_FRAME("MHV::BCDR");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->AcceptCaptureDeviceRules(rules);
}

void CMonitorHandlersVector::BroadcastCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("MHV::BCDSE");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->AcceptCaptureDeviceStatusExtension(extension);
}

void CMonitorHandlersVector::BroadcastMediaPacket(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MHV::BMP");
    // Each handler gets a reference to the caller's info, not a copy made here.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleMediaPacket(info);
}

void CMonitorHandlersVector::BroadcastDeviceLocations(const SLocationFix& location)
{
    TRACE_FRAME("MHV::BDL");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceLocation(location);
}

void CMonitorHandlersVector::BroadcastCaptureDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MHV::BCDE");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceEvent(event);
}

void CMonitorHandlersVector::BroadcastPacketType24(int32_t iDeviceID, uint8_t ucLevel)
{
    TRACE_FRAME("MHV::BPT24");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceByteValue(iDeviceID, ucLevel);
}

void CMonitorHandlersVector::BroadcastPacketType23(int32_t iDeviceID, int32_t iValue)
{
    TRACE_FRAME("MHV::BPT23");
    // Goes to HandleDeviceValue, while BroadcastPacketType31 with the same parameters goes to
    // HandleDeviceValue2; swapping them would compile but deliver to the wrong operation.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceValue(iDeviceID, iValue);
}

void CMonitorHandlersVector::BroadcastDeviceStatusValue(const SDeviceStatusValue& value)
{
    TRACE_FRAME("MHV::BDSV");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceStatusValue(value);
}

void CMonitorHandlersVector::BroadcastPeerRecordingState(int32_t iDeviceID, const SRecordingStateEntry* pEntries,
                                                         int32_t iCount)
{
    TRACE_FRAME("MHV::BPRS");
    // The array and its count are passed on unchecked, so each handler must itself cope with a
    // null array or a count of zero.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleMediaRecordingStatus(iDeviceID, pEntries, iCount);
}

void CMonitorHandlersVector::BroadcastLocalRecordingState(const SMediaRecorderStatus& status)
{
    TRACE_FRAME("MHV::BLRS");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleRecorderStatus(status);
}

void CMonitorHandlersVector::BroadcastPacketType31(int32_t iDeviceID, int32_t iValue)
{
    TRACE_FRAME("MHV::BPT31");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceValue2(iDeviceID, iValue);
}

void CMonitorHandlersVector::BroadcastPacketType36(const SDeviceRecordInfo& record)
{
    TRACE_FRAME("MHV::BPT36");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceRecord(record);
}

void CMonitorHandlersVector::BroadcastErrorMessage(const WideString& wsText)
{
    TRACE_FRAME("MHV::BEM");
    // Only the text is passed on; no device id goes with it.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->ForwardWithoutContext(wsText);
}

void CMonitorHandlersVector::BroadcastChannelCheck(int32_t iDeviceID, int32_t iValue)
{
    TRACE_FRAME("MHV::BCC");
    // The value reaches the handlers as an access level, with no range test on the way.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceAccessLevel(iDeviceID, iValue);
}

void CMonitorHandlersVector::BroadcastPacketType43(int32_t iDeviceID)
{
    TRACE_FRAME("MHV::BPT43");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceNotice(iDeviceID);
}

void CMonitorHandlersVector::BroadcastPacketType51(const SDeviceChannelPair& pair)
{
    TRACE_FRAME("MHV::BPT51");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceChannelPair(pair);
}

void CMonitorHandlersVector::BroadcastBinaryPacket(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2)
{
    TRACE_FRAME("MHV::BBP");
    // The packet is not const and is shared by the whole loop, so a change made by one handler is
    // visible to those registered after it.
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleRecordByKind(packet, iValue1, iValue2);
}

void CMonitorHandlersVector::BroadcastDeviceWebAddress(int32_t iDeviceID, const WideString& wsAddress)
{
    TRACE_FRAME("MHV::BDWA");
    for (IMonitorHandler* pHandler : m_Handlers)
        pHandler->HandleDeviceWebAddress(iDeviceID, wsAddress);
}
