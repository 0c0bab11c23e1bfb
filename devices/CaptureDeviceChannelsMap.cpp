/*
 * Keeps the server's known devices by id and passes received records, link changes and searches to
 * their channels. The ordered m_Channels serves walks and m_Index serves single lookups, while
 * m_DevicesOfLink tells which devices a link carries. The three change under m_Mutex, and m_iCount
 * mirrors the size so that an empty map can be recognised without the lock. A channel in the map
 * is held by one reference of the map's. Work that may look a device up again or take long runs on
 * a counted copy after the lock is let go, and leaving channels are marked down and released there
 * too.
 */
#include "devices/CaptureDeviceChannelsMap.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "foundation/WordSimilarity.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/HubRecords.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/AccessPermissionTables.h"
#include "records/DevicesSummary.h"
#include "records/MonitorMessage.h"

#include <algorithm>

namespace
{
constexpr int32_t ACCESS_FORBIDDEN = 1;
// Compared for equality in SearchDevicesForContext: a link with another level for the device,
// higher or lower, does not get it as a search result.
constexpr int32_t ACCESS_SEARCHABLE = 2;
constexpr int32_t ACCESS_AWARE = 3;
// A score equal to the threshold already counts as a match.
constexpr double SEARCH_SIMILARITY_THRESHOLD = 0.2;
} // namespace

// ---- CCaptureDeviceChannelsVector ----

void CCaptureDeviceChannelsVector::Add(CCaptureDeviceChannel* pChannel)
{
    // The vector takes its own reference, so an added channel outlives its removal from the map.
    // Null is ignored.
    TRACE_FRAME("CDCV::Add");
    if (!pChannel)
        return;
    pChannel->AddRef();
    m_Channels.push_back(pChannel);
}

void CCaptureDeviceChannelsVector::ReleaseAll()
{
    TRACE_FRAME("CDCV::RA");
    // The list is emptied before the first release, so whatever runs in a channel's destruction
    // finds no half-released entries here.
    std::vector<CCaptureDeviceChannel*> channels;
    channels.swap(m_Channels);
    for (CCaptureDeviceChannel* pChannel : channels)
        pChannel->Release();
}

// Runs on a snapshot, without the map's lock: the hub may look up or remove devices while it
// handles one, and the snapshot's references keep the remaining channels valid.
void CCaptureDeviceChannelsVector::HandleOneSecondPeriod()
{
    TRACE_FRAME("CDCV::HOSP");
    for (CCaptureDeviceChannel* pChannel : m_Channels)
    {
        if (m_pHub)
            m_pHub->HandleDeviceSecond(pChannel);
        SMonitorMessage message;
        // The message is filled first and sent only when the answer is above zero; a device that
        // gives no route entries causes no monitor traffic.
        if (pChannel->FillRouteStatistics(message) > 0 && m_pHub)
            m_pHub->DistributeMonitorMessage(message, false);
    }
}

void CCaptureDeviceChannelsVector::RequestStreams()
{
    TRACE_FRAME("CDCV::RS");
    if (!m_pHub)
        return;
    for (CCaptureDeviceChannel* pChannel : m_Channels)
        m_pHub->RequestDeviceStreams(pChannel);
}

// ---- CCaptureDeviceChannelsMap ----

CCaptureDeviceChannelsMap::~CCaptureDeviceChannelsMap()
{
    TRACE_FRAME("CDCM::~CDCM");
    ReleaseAll();
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindDevice(int32_t iDeviceID, CCaptureDeviceChannel** ppHolder)
{
    TRACE_FRAME("CDCM::FD");
    // The count is stored under the lock after each change of the map, so an empty map is answered
    // here without waiting for the lock. The holder stays untouched on this path, as it does for
    // an unknown id.
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return nullptr;
    CMutualExclusionLock lock(m_Mutex);
    CCaptureDeviceChannel* const* ppChannel = m_Index.Find(iDeviceID);
    if (!ppChannel)
        return nullptr;
    (*ppChannel)->PrefetchForMessage();
    // The reference is taken while the lock is still held. The map's own reference keeps the
    // channel alive up to here; after the unlock another thread may take the device out of the
    // map, and then only the holder's reference keeps it.
    if (ppHolder)
        AssignSticky(ppHolder, *ppChannel);
    return *ppChannel;
}

bool CCaptureDeviceChannelsMap::ContainsDevice(int32_t iDeviceID)
{
    TRACE_FRAME("CDCM::CD");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    return m_Index.Find(iDeviceID) != nullptr;
}

// Answers whether the link belongs to the device and, on yes, leaves the answer on the link
// itself, so that the same check can be recognised later by map and ullFound. A no is not noted
// and leaves an earlier note as it was.
bool CCaptureDeviceChannelsMap::LookUpDeviceConnection(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                       uint64_t ullFound)
{
    TRACE_FRAME("CDCM::LUDC");
    bool bFound = false;
    {
        CMutualExclusionLock lock(m_Mutex);
        // No reference is needed for the channel: it is used only inside the lock, where the map's
        // reference cannot be dropped.
        CCaptureDeviceChannel* const* ppChannel = m_Index.Find(iDeviceID);
        bFound = ppChannel && (*ppChannel)->FindConnection(pContext);
    }
    if (bFound)
    {
        // The map is stored first and ullFound with release order after it, so a reader that loads
        // ullFound with acquire order and sees this value also sees the map that belongs to it.
        pContext->m_pFoundDeviceMap.store(this, std::memory_order_relaxed);
        pContext->m_ullFoundDeviceLink.store(ullFound, std::memory_order_release);
    }
    return bFound;
}

int32_t CCaptureDeviceChannelsMap::GetCount()
{
    TRACE_FRAME("CDCM::GC");
    return m_iCount.load(std::memory_order_acquire);
}

// Puts a device into the map or joins the link to the device already there. For a known id only
// the configuration is taken from pNewChannel, and the existing channel stays with its histories
// and links. *piPreviousState becomes 0 for a new device, 1 for a known one with links and 2 for a
// known one without. *pbJoined is false only when the link was already on the known device. The
// result is false for a null channel, or for a known device when no link is given.
bool CCaptureDeviceChannelsMap::AddNewCaptureDeviceChannel(CCaptureDeviceChannel* pNewChannel,
                                                           CMessagingConnectionContext* pContext, bool* pbJoined,
                                                           int32_t* piPreviousState)
{
    TRACE_FRAME("CDCM::ANCDC");
    bool bJoined = true;
    int32_t iPreviousState = 0;
    bool bResult = false;
    if (pNewChannel)
    {
        const int32_t iDeviceID = pNewChannel->GetDeviceID();
        TRACE_WATCH(iDeviceID);
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Channels.find(iDeviceID);
        if (it == m_Channels.end())
        {
            // The map's own reference; the caller keeps the one it has.
            pNewChannel->AddRef();
            pNewChannel->SetUp(true);
            m_Channels.emplace(iDeviceID, pNewChannel);
            // Both containers change under the same lock hold: FindDevice reads only the index and
            // the walks read only m_Channels, so a device missing from one would exist for some
            // callers and not for others.
            m_Index.Insert(iDeviceID, pNewChannel);
            // The channel may arrive with the link already in its list. It must be noted here,
            // because LeaveByContextDisconnection visits only the devices noted for a link.
            if (pContext && pNewChannel->FindConnection(pContext))
                NoteLinkJoined(pContext, iDeviceID);
            // Counted after the change and before the unlock, so link checks remembered from
            // before the change stop being valid.
            CConnectionContextsList::CountLinksChange();
            m_iCount.store(static_cast<int32_t>(m_Channels.size()), std::memory_order_release);
            bResult = true;
        }
        else
        {
            CCaptureDeviceChannel* pExisting = it->second;
            // Read before the link is added below; afterwards the device would show as having
            // links in every case. State 2 is met, for example, when a device restored by
            // RestoreFCMDevices connects for the first time.
            iPreviousState = pExisting->HasConnections() ? 1 : 2;
            // Goes through a local copy, so the records locks of the two channels are taken one
            // after the other and never together.
            CCaptureDeviceConfiguration configuration;
            pNewChannel->GetConfiguration(configuration);
            pExisting->SetConfiguration(configuration);
            if (pContext && pExisting->FindConnection(pContext))
            {
                bJoined = false;
                bResult = true;
            }
            else if (pContext)
            {
                pExisting->AddConnection(pContext);
                NoteLinkJoined(pContext, iDeviceID);
                bResult = true;
            }
        }
    }
    if (pbJoined)
        *pbJoined = bJoined;
    if (piPreviousState)
        *piPreviousState = iPreviousState;
    return bResult;
}

namespace
{
// The "kzt:DeviceID" of a received record's element, from its tree or its
// message's index (read as the tree's GetAttributeInt reads it).
bool ReadDeviceID(CXMLElement element, int32_t& iDeviceID)
{
    return element.IsValid() && element.GetAttributeInt(u"kzt:DeviceID", iDeviceID);
}

bool ReadDeviceID(const SReceivedMessageRecord& received, int32_t& iDeviceID)
{
    WideStringView wsvValue;
    if (!received.GetCurrentAttribute(u"kzt:DeviceID", wsvValue))
        return false;
    iDeviceID = WideStringToInt(wsvValue);
    return true;
}

// The device of a received record, found with a reference, and only when the
// sender is one of its links.
template <typename TReceived>
CCaptureDeviceChannel* FindSenderDevice(CCaptureDeviceChannelsMap& map, CMessagingConnectionContext* pContext,
                                        const TReceived& received, CCaptureDeviceChannel** ppChannel)
{
    // The overloads of ReadDeviceID let this serve both a tree element and the current child of a
    // message being handled.
    int32_t iDeviceID = 0;
    // A missing holder ends the search as well, so a channel is never handed out without a
    // reference.
    if (!pContext || !ppChannel || !ReadDeviceID(received, iDeviceID))
        return nullptr;
    CCaptureDeviceChannel* pChannel = map.FindDevice(iDeviceID, ppChannel);
    // The holder is already filled when the sender proves not to be a link of the device. The
    // caller therefore has to release *ppChannel after a null answer too, if it is set.
    if (!pChannel || !pChannel->FindConnection(pContext))
        return nullptr;
    return pChannel;
}
} // namespace

namespace
{
// The status or rules of a received record (a tree element, or the child of
// a message being handled) read into the sender's device and copied out.
template <typename TReceived>
bool AcceptStatusFrom(CCaptureDeviceChannelsMap& map, CMessagingConnectionContext* pContext, TReceived& received,
                      CCaptureDeviceChannel** ppChannel, CCaptureDeviceStatus& status,
                      CMessagingConnectionContext** ppPreviousDefault)
{
    CCaptureDeviceChannel* pChannel = FindSenderDevice(map, pContext, received, ppChannel);
    if (!pChannel)
        return false;
    pChannel->AcceptStatus(received);
    // Copied out after the read, so the caller gets the channel's record as it stands once the
    // received one has been taken in.
    pChannel->GetStatus(status);
    // The link that sent the status becomes the default one. ppPreviousDefault receives the link
    // it displaced, with a reference, and stays untouched when the sender already was the default.
    pChannel->ReplaceDefaultConnection(pContext, ppPreviousDefault);
    return true;
}

// The counterpart for rules. Unlike a status, received rules do not change the device's default
// link.
template <typename TReceived>
bool AcceptRulesFrom(CCaptureDeviceChannelsMap& map, CMessagingConnectionContext* pContext, TReceived& received,
                     CCaptureDeviceChannel** ppChannel, CCaptureDeviceRules& rules)
{
    CCaptureDeviceChannel* pChannel = FindSenderDevice(map, pContext, received, ppChannel);
    if (!pChannel)
        return false;
    pChannel->AcceptRules(received);
    pChannel->GetRules(rules);
    return true;
}
} // namespace

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatus(CMessagingConnectionContext* pContext, CXMLElement element,
                                                          CCaptureDeviceChannel** ppChannel,
                                                          CCaptureDeviceStatus& status,
                                                          CMessagingConnectionContext** ppPreviousDefault)
{
    TRACE_FRAME("CDCM::ACDS");
    return AcceptStatusFrom(*this, pContext, element, ppChannel, status, ppPreviousDefault);
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceRules(CMessagingConnectionContext* pContext, CXMLElement element,
                                                         CCaptureDeviceChannel** ppChannel, CCaptureDeviceRules& rules)
{
    TRACE_FRAME("CDCM::ACDR");
    return AcceptRulesFrom(*this, pContext, element, ppChannel, rules);
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatus(CMessagingConnectionContext* pContext,
                                                          SReceivedMessageRecord& received,
                                                          CCaptureDeviceChannel** ppChannel,
                                                          CCaptureDeviceStatus& status,
                                                          CMessagingConnectionContext** ppPreviousDefault)
{
    TRACE_FRAME("CDCM::ACDSR");
    return AcceptStatusFrom(*this, pContext, received, ppChannel, status, ppPreviousDefault);
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceRules(CMessagingConnectionContext* pContext,
                                                         SReceivedMessageRecord& received,
                                                         CCaptureDeviceChannel** ppChannel, CCaptureDeviceRules& rules)
{
    TRACE_FRAME("CDCM::ACDRR");
    return AcceptRulesFrom(*this, pContext, received, ppChannel, rules);
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatusExtension(CMessagingConnectionContext* pContext,
                                                                   CXMLElement element,
                                                                   CCaptureDeviceChannel** ppChannel,
                                                                   CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("CDCM::ACDSE");
    CCaptureDeviceChannel* pChannel = FindSenderDevice(*this, pContext, element, ppChannel);
    if (!pChannel)
        return false;
    // This call also derives the device's time offset when the extension carries what is needed,
    // so the offset is up to date before the caller sees the copy. The default link stays as it
    // is.
    pChannel->AcceptStatusExtension(element);
    pChannel->GetStatusExtension(extension);
    return true;
}

// Takes one device out of the map with the lock held by the caller. The map's reference is not
// released but moves to leaving, which the caller must give to MarkDown after the unlock.
void CCaptureDeviceChannelsMap::LeaveDeviceEntry(ChannelsMap::iterator it, std::vector<CCaptureDeviceChannel*>& leaving)
{
    TRACE_FRAME("CDCM::LDE");
    leaving.push_back(it->second);
    // Uses the iterator's key, so it has to come before the erase below, which ends the iterator;
    // callers must not use it afterwards either.
    m_Index.Erase(it->first);
    CConnectionContextsList::CountLinksChange();
    m_Channels.erase(it);
    m_iCount.store(static_cast<int32_t>(m_Channels.size()), std::memory_order_release);
}

void CCaptureDeviceChannelsMap::NoteLinkJoined(CMessagingConnectionContext* pContext, int32_t iDeviceID)
{
    TRACE_FRAME("CDCM::NLJ");
    // The lock is held by the caller. The lookup makes an empty list for a link seen for the first
    // time, and an id is kept once however often the link joins.
    std::vector<int32_t>& devices = m_DevicesOfLink[pContext];
    if (std::find(devices.begin(), devices.end(), iDeviceID) == devices.end())
        devices.push_back(iDeviceID);
}

void CCaptureDeviceChannelsMap::NoteLinkLeft(CMessagingConnectionContext* pContext, int32_t iDeviceID)
{
    TRACE_FRAME("CDCM::NLL");
    auto it = m_DevicesOfLink.find(pContext);
    if (it == m_DevicesOfLink.end())
        return;
    std::erase(it->second, iDeviceID);
    // A link without devices keeps no entry, so the table does not hold on to the address of a
    // link that may be gone.
    if (it->second.empty())
        m_DevicesOfLink.erase(it);
}

// Must run without the map's lock: going down writes an event to the device's history, and the
// release may destroy the channel.
void CCaptureDeviceChannelsMap::MarkDown(std::vector<CCaptureDeviceChannel*>& leaving)
{
    TRACE_FRAME("CDCM::MD");
    for (CCaptureDeviceChannel* pChannel : leaving)
    {
        // Comes before the release, which may drop the last reference.
        pChannel->SetUp(false);
        pChannel->Release();
    }
    leaving.clear();
}

// Takes a closed link off its devices. With links A, B on a device, losing B changes nothing more;
// losing A makes B the default, and the streams are requested again. A device whose only link was
// A leaves the map and goes to leftDevices, unless the hub knows it as an FCM device: then it
// stays without links and goes to semiOnline. Both lists are cleared first, also when nothing is
// found.
void CCaptureDeviceChannelsMap::LeaveByContextDisconnection(CMessagingConnectionContext* pContext,
                                                            int64_t llLastSeenSeconds,
                                                            std::vector<int32_t>& leftDevices,
                                                            std::vector<int32_t>& semiOnline)
{
    TRACE_FRAME("CDCM::LBCD");
    leftDevices.clear();
    semiOnline.clear();
    if (m_iCount.load(std::memory_order_acquire) == 0 || !pContext)
        return;
    CCaptureDeviceChannelsVector snapshot(m_pHub);
    snapshot.Reserve(5);
    std::vector<CCaptureDeviceChannel*> leaving;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto itLink = m_DevicesOfLink.find(pContext);
        if (itLink == m_DevicesOfLink.end())
            return;
        // In ascending id order, as the channels are kept.
        std::vector<int32_t> devices = std::move(itLink->second);
        // The link's whole entry goes at once, so the loop needs no NoteLinkLeft. It walks the
        // moved-out ids and not m_Channels, which lets LeaveDeviceEntry erase from the map in the
        // middle of it.
        m_DevicesOfLink.erase(itLink);
        std::sort(devices.begin(), devices.end());
        for (const int32_t iLinkDevice : devices)
        {
            auto it = m_Channels.find(iLinkDevice);
            if (it == m_Channels.end())
                continue;
            CCaptureDeviceChannel* pChannel = it->second;
            // False means that the link was not the default. The device's default is then
            // unchanged, and its streams need no new request.
            if (!pChannel->RemoveConnection(pContext))
                continue;
            if (pChannel->HasConnections())
            {
                // A new default link: the streams are asked for again.
                snapshot.Add(pChannel);
                continue;
            }
            // Copied because LeaveDeviceEntry ends the iterator.
            const int32_t iDeviceID = it->first;
            if (m_pHub && m_pHub->IsFCMDevice(iDeviceID))
            {
                if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
                {
                    SXMLLogMessage message;
                    CreateTextLogMessage(message, u"Leaving a (semi-online) device channel with only an FCM entry");
                    AppendParameterElementInt(message, u"Device-ID", iDeviceID);
                    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
                }
                semiOnline.push_back(iDeviceID);
                // The device stays listed without a link, so its status extension gets the time it
                // was last seen. Taking the records lock inside the map's lock follows the lock
                // order.
                pChannel->ModifyStatusExtension(
                    [llLastSeenSeconds](CCaptureDeviceStatusExtension& extension)
                    { extension.SetOnline(llLastSeenSeconds); });
                continue;
            }
            leftDevices.push_back(iDeviceID);
            LeaveDeviceEntry(it, leaving);
        }
    }
    MarkDown(leaving);
    // Runs after the unlock, on the references taken by the snapshot, since the hub's request may
    // come back to this map.
    snapshot.RequestStreams();
}

// Takes one device off a link that stays open. True only when the device left the map with its
// last link; false covers an unknown device, a null link, a link that was not the default and a
// device that goes on with another link.
bool CCaptureDeviceChannelsMap::LeaveDeviceFromContext(CMessagingConnectionContext* pContext, int32_t iDeviceID)
{
    TRACE_FRAME("CDCM::LDFC");
    CCaptureDeviceChannel* pKept = nullptr;
    std::vector<CCaptureDeviceChannel*> leaving;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Channels.find(iDeviceID);
        if (it == m_Channels.end() || !pContext)
            return false;
        const bool bWasDefault = it->second->RemoveConnection(pContext);
        // RemoveConnection takes out one entry only. The note is dropped once the link is no
        // longer in the list, so a link still listed there is found again when it disconnects.
        if (!it->second->FindConnection(pContext))
            NoteLinkLeft(pContext, iDeviceID);
        if (!bWasDefault)
            return false;
        if (!it->second->HasConnections())
            LeaveDeviceEntry(it, leaving);
        else
        {
            pKept = it->second;
            // Held beyond the unlock, so that the channel lasts through the hub's stream request
            // even if the device leaves the map meanwhile.
            pKept->AddRef();
        }
    }
    if (!pKept)
    {
        MarkDown(leaving);
        return true;
    }
    if (m_pHub)
        m_pHub->RequestDeviceStreams(pKept);
    pKept->Release();
    return false;
}

// Drops a device that was kept only for its FCM entry. One that still has a link stays, and the
// answer is false; it leaves later with its last link.
bool CCaptureDeviceChannelsMap::HandleFCMDeviceRemoved(int32_t iDeviceID)
{
    TRACE_FRAME("CDCM::HFDR");
    std::vector<CCaptureDeviceChannel*> leaving;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Channels.find(iDeviceID);
        if (it == m_Channels.end() || it->second->HasConnections())
            return false;
        LeaveDeviceEntry(it, leaving);
    }
    MarkDown(leaving);
    return true;
}

void CCaptureDeviceChannelsMap::CopyChannels(CCaptureDeviceChannelsVector& snapshot)
{
    TRACE_FRAME("CDCM::CC");
    CMutualExclusionLock lock(m_Mutex);
    // Reserved for what the snapshot already holds plus the whole map, so the additions under the
    // lock do not make the vector grow step by step.
    snapshot.Reserve(snapshot.GetCount() + m_Channels.size());
    for (auto& [iDeviceID, pChannel] : m_Channels)
        snapshot.Add(pChannel);
}

void CCaptureDeviceChannelsMap::HandleOneSecondPeriod()
{
    TRACE_FRAME("CDCM::HOSP");
    if (m_iCount.load(std::memory_order_acquire) == 0)
        return;
    CCaptureDeviceChannelsVector snapshot(m_pHub);
    CopyChannels(snapshot);
    snapshot.HandleOneSecondPeriod();
}

void CCaptureDeviceChannelsMap::HandleRecordingConfigurationChange()
{
    TRACE_FRAME("CDCM::HRCC");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iDeviceID, pChannel] : m_Channels)
        pChannel->HandleRecordingConfigurationChange();
}

// Puts devices known only from stored records into the map, up but without links. An id is skipped
// when it is already present or lacks a stored configuration or status; missing fences do not
// matter. Answers how many were added.
int32_t CCaptureDeviceChannelsMap::RestoreFCMDevices(const std::set<int32_t>& deviceIDs, IHasLastDeviceStatus* pSource)
{
    TRACE_FRAME("CDCM::RFD");
    if (!pSource)
        return 0;
    int32_t iRestored = 0;
    for (int32_t iDeviceID : deviceIDs)
    {
        if (ContainsDevice(iDeviceID))
            continue;
        CCaptureDeviceConfiguration configuration;
        CCaptureDeviceStatus status;
        if (!pSource->GetLastDeviceConfig(iDeviceID, configuration) || !pSource->GetLastDeviceStatus(iDeviceID, status))
            continue;
        // The stored records are the device's only when they name it.
        if (configuration.DeviceID != iDeviceID)
            continue;
        // Filled completely before it enters the map, so other threads never find a channel
        // without its records.
        auto* pChannel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        pChannel->AddRef();
        pChannel->SetConfiguration(configuration);
        pChannel->SetStatus(status);
        pChannel->SetLogger(m_pLogger);
        FencesList fences;
        if (pSource->GetLastDeviceFences(iDeviceID, fences))
            pChannel->SetFences(fences);
        {
            CMutualExclusionLock lock(m_Mutex);
            // The earlier ContainsDevice check only saves reading the store. The device may have
            // connected since then, and this insertion under the lock decides: the channel already
            // there wins and the restored one is dropped by the release below.
            if (m_Channels.emplace(iDeviceID, pChannel).second)
            {
                m_Index.Insert(iDeviceID, pChannel);
                CConnectionContextsList::CountLinksChange();
                // The map's reference, apart from the local one released at the end of the loop.
                pChannel->AddRef();
                pChannel->SetUp(true);
                m_iCount.store(static_cast<int32_t>(m_Channels.size()), std::memory_order_release);
                ++iRestored;
            }
        }
        pChannel->Release();
    }
    return iRestored;
}

void CCaptureDeviceChannelsMap::SendDevicesToContext(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CDCM::SDTC");
    if (!pContext || !m_pHub)
        return;
    // Building a device's message looks the device up in this map again:
    // visit a counted copy outside the lock.
    CCaptureDeviceChannelsVector snapshot;
    CopyChannels(snapshot);
    for (size_t uiIndex = 0; uiIndex < snapshot.GetCount(); ++uiIndex)
    {
        CCaptureDeviceChannel* pChannel = snapshot.Get(uiIndex);
        // A device is not announced to a link it is itself reached through.
        if (pChannel->FindConnection(pContext))
            continue;
        if (m_pHub->BuildDeviceConfigMessageForMonitor(pChannel, pContext))
            pContext->QueueDeviceToSend(pChannel->GetDeviceID());
    }
}

void CCaptureDeviceChannelsMap::SearchDevicesForContext(CMessagingConnectionContext* pContext,
                                                        const WideString& wsText)
{
    TRACE_FRAME("CDCM::SDFC");
    if (!pContext || !m_pHub)
        return;
    // Queueing a device may send its information at once, which looks the
    // device up in this map again: visit a counted copy outside the lock.
    CCaptureDeviceChannelsVector snapshot;
    CopyChannels(snapshot);
    for (size_t uiIndex = 0; uiIndex < snapshot.GetCount(); ++uiIndex)
    {
        CCaptureDeviceChannel* pChannel = snapshot.Get(uiIndex);
        const int32_t iDeviceID = pChannel->GetDeviceID();
        if (m_pHub->GetDeviceAccessLevel(iDeviceID, pContext) != ACCESS_SEARCHABLE)
            continue;
        if (pChannel->FindConnection(pContext))
            continue;
        // The comparison comes last, after the access and link checks have thinned out the
        // devices, because it copies the name and compares words.
        if (ComputeWordsSimilarity(wsText, pChannel->GetDeviceName()) >= SEARCH_SIMILARITY_THRESHOLD)
            pContext->QueueDeviceToSend(iDeviceID);
    }
}

void CCaptureDeviceChannelsMap::ConnectPeerWithDevices(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("CDCM::CPWD");
    if (!pContext || !m_pHub)
        return;
    // The lock is held for the whole walk, ConnectPeers included, so that call must not wait for a
    // thread that needs this map.
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iDeviceID, pChannel] : m_Channels)
    {
        if (pChannel->FindConnection(pContext) || pContext->GetDeviceAccessLevel(iDeviceID) == ACCESS_FORBIDDEN)
            continue;
        // Starts as null for each device because GetDefaultConnection releases whatever the holder
        // held. A device without links gives null and leaves nothing to release.
        CMessagingConnectionContext* pDefault = nullptr;
        if (!pChannel->GetDefaultConnection(&pDefault))
            continue;
        m_pHub->ConnectPeers(pContext, pDefault);
        pDefault->Release();
    }
}

// Adds the devices the receiver may know of. With a link, its own devices are left out and its
// access level decides; without one, the tables decide as for an unlisted user, and without tables
// nothing is added.
void CCaptureDeviceChannelsMap::AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnectionContext* pContext,
                                                  const CAccessPermissionTables* pTables)
{
    TRACE_FRAME("CDCM::ADS");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iDeviceID, pChannel] : m_Channels)
    {
        if (pContext)
        {
            if (pChannel->FindConnection(pContext) || !pContext->HasDeviceAccessLevel(iDeviceID, ACCESS_AWARE))
                continue;
        }
        else if (!pTables || !pTables->IsUnlistedUserAllowed(iDeviceID, ACCESS_AWARE))
        {
            continue;
        }
        // Copies are taken so that the summary is built without holding the channel's records
        // lock.
        CCaptureDeviceConfiguration configuration;
        CCaptureDeviceStatus status;
        CCaptureDeviceStatusExtension extension;
        pChannel->GetConfiguration(configuration);
        pChannel->GetStatus(status);
        pChannel->GetStatusExtension(extension);
        status.AppendToDevicesSummary(configuration, extension, summary);
    }
}

int32_t CCaptureDeviceChannelsMap::GetDevices(SDeviceListEntry* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("CDCM::GD");
    CMutualExclusionLock lock(m_Mutex);
    // Without an array or capacity the answer is the number of devices, which a caller can use to
    // size the array. With 7 devices and a capacity of 5, the first five by id are filled and the
    // answer is 5.
    if (!pEntries || iCapacity <= 0)
        return static_cast<int32_t>(m_Channels.size());
    int32_t iFilled = 0;
    for (auto& [iDeviceID, pChannel] : m_Channels)
    {
        if (iFilled >= iCapacity)
            break;
        pChannel->FillDeviceEntry(pEntries[iFilled++]);
    }
    return iFilled;
}

int32_t CCaptureDeviceChannelsMap::SearchDevices(const std::set<int32_t>& ids, SDeviceListEntry* pEntries,
                                                 int32_t iCapacity)
{
    TRACE_FRAME("CDCM::SD");
    if (ids.empty())
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    int32_t iCount = 0;
    for (auto& [iDeviceID, pChannel] : m_Channels)
    {
        // A capacity of zero or less means no limit, so an array passed with it needs room for
        // ids.size() entries. Without an array the matches are only counted: ids 3 and 9 against
        // devices 1, 3 and 5 give 1.
        if (iCapacity > 0 && iCount >= iCapacity)
            break;
        if (!ids.count(iDeviceID))
            continue;
        if (pEntries)
            pChannel->FillDeviceEntry(pEntries[iCount]);
        ++iCount;
    }
    return iCount;
}

void CCaptureDeviceChannelsMap::ReleaseAll()
{
    TRACE_FRAME("CDCM::RA");
    ChannelsMap channels;
    {
        CMutualExclusionLock lock(m_Mutex);
        // The swap empties the map under the lock, and the releases follow outside it, where a
        // channel's destruction cannot hold up other users of the map. The channels are not set
        // down here, so this path itself logs no disconnection.
        channels.swap(m_Channels);
        m_Index.Clear();
        m_DevicesOfLink.clear();
        CConnectionContextsList::CountLinksChange();
        m_iCount.store(0, std::memory_order_release);
    }
    for (auto& [iDeviceID, pChannel] : channels)
        pChannel->Release();
}
