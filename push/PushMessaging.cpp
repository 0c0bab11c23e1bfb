/*
 * Keeps the registered push applications and the push-only devices, each device with a queue of
 * commands that wait for its next link. CFCMDevicesMap finds a device by id and by application and
 * token; both maps point to the same object and change together under the map's mutex. A command
 * enters through NotifyDeviceAndSendCommand, which checks it against those already queued, and
 * leaves through SendPendingDeviceCommands or when its sender's link ends.
 */
#include "push/PushMessaging.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"

#include <new>

bool CFCMApplicationClient::RegisterApplication(const std::string& name, const std::string& senderID,
                                                const std::string& serverKey)
{
    TRACE_FRAME("FCMAC::RA");
    if (name.empty() || senderID.empty() || serverKey.empty())
        return false;
    // The lock covers both the scan and the append, so two callers registering the same name at
    // once cannot both succeed.
    CMutualExclusionLock lock(m_Mutex);
    for (const SApplication& application : m_Applications)
        if (application.m_Name == name)
            return false;
    m_Applications.push_back({name, senderID, serverKey});
    return true;
}

int32_t CFCMApplicationClient::GetApplicationsCount()
{
    TRACE_FRAME("FCMAC::GAC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Applications.size());
}

void CFCMApplicationClient::DisconnectAll()
{
    TRACE_FRAME("FCMAC::DA");
}

int32_t CFCMApplicationClient::GetStatus(SFCMApplicationStatus*, int32_t)
{
    TRACE_FRAME("FCMAC::GS");
    return 0;
}

namespace
{
// Builds a warning from a text, the numbers in the order given and, unless null, the application
// name. Callers pass no token, which must stay out of the log.
void LogDeviceRecord(IXMLLogger* pLogger, const char16_t* wszText,
                     std::initializer_list<std::pair<const char16_t*, int64_t>> numbers, const char* szApplication = nullptr)
{
    TRACE_FRAME("FCMDM::LDR");
    // Tested first, so that no message document is built when warnings are switched off.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    for (const auto& [wszName, llValue] : numbers)
        AppendParameterElementInt64(message, wszName, llValue);
    if (szApplication)
        AppendParameterElementText(message, u"Application", szApplication);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}
} // namespace

CFCMDevicesMap::~CFCMDevicesMap()
{
    TRACE_FRAME("FCMDM::~FCMDM");
    // Only m_ByID owns references, so walking it releases each device once; releasing through
    // m_ByKey as well would do it twice. A device that a FindDevice caller still holds lives on
    // until that caller releases it.
    for (auto& [iDeviceID, pDevice] : m_ByID)
        pDevice->Release();
}

void CFCMDevicesMap::SetDevice(int32_t iDeviceID, const std::string& applicationName, const std::string& token,
                               int32_t* piPreviousID)
{
    TRACE_FRAME("FCMDM::SD");
    // Set before the first return, so a caller reads 0 on each path that moves no device, a failed
    // allocation included.
    if (piPreviousID)
        *piPreviousID = 0;
    CMutualExclusionLock lock(m_Mutex);
    const auto key = std::make_pair(applicationName, token);
    if (auto it = m_ByID.find(iDeviceID); it != m_ByID.end())
    {
        CFCMDevice* pDevice = it->second;
        if (pDevice->GetApplicationName() == applicationName && pDevice->GetToken() == token)
            return;
        // The old key must go before SetIdentity runs: afterwards the getters return the new pair,
        // and the old entry could no longer be looked up.
        m_ByKey.erase({pDevice->GetApplicationName(), pDevice->GetToken()});
        pDevice->SetIdentity(iDeviceID, applicationName, token);
        m_ByKey[key] = pDevice;
        LogDeviceRecord(m_pLogger, u"Replacing FCM Device attributes", {{u"Device-ID", iDeviceID}});
        return;
    }
    // The id is new but the pair is known, so the device object moves with its queue. After id 7
    // registers a token, the same token under id 9 erases entry 7, adds entry 9 and reports 7. The
    // reference moves along, so there is no AddRef or Release, and m_ByKey stays right as it is.
    if (auto it = m_ByKey.find(key); it != m_ByKey.end())
    {
        CFCMDevice* pDevice = it->second;
        // Read before SetIdentity overwrites it; it is needed for the erase, the caller and the
        // log.
        const int32_t iFormerID = pDevice->GetDeviceID();
        m_ByID.erase(iFormerID);
        pDevice->SetIdentity(iDeviceID, applicationName, token);
        m_ByID[iDeviceID] = pDevice;
        if (piPreviousID)
            *piPreviousID = iFormerID;
        LogDeviceRecord(m_pLogger, u"Replacing FCM Device attributes", {{u"Previous-ID", iFormerID}, {u"Next-ID", iDeviceID}});
        return;
    }
    CFCMDevice* pDevice = new (std::nothrow) AutoDeleteThreadObjectImpl<CFCMDevice>(iDeviceID, applicationName, token);
    if (!pDevice)
        return;
    // This is the reference that m_ByID holds and the destructor gives back.
    pDevice->AddRef();
    // A device starts with the built-in default, so a cap set on the map earlier has to be handed
    // over here.
    pDevice->SetMaxQueuedCommands(m_iMaxQueuedCommands);
    m_ByID[iDeviceID] = pDevice;
    m_ByKey[key] = pDevice;
    LogDeviceRecord(m_pLogger, u"Adding FCM Device", {{u"Identifier", iDeviceID}}, applicationName.c_str());
}

bool CFCMDevicesMap::HasDevice(int32_t iDeviceID)
{
    TRACE_FRAME("FCMDM::HD");
    CMutualExclusionLock lock(m_Mutex);
    return m_ByID.count(iDeviceID) != 0;
}

int32_t CFCMDevicesMap::GetStatus(SFCMDeviceEntry*, int32_t)
{
    TRACE_FRAME("FCMDM::GS");
    return 0;
}

bool CFCMDevicesMap::PingDevice(int32_t)
{
    TRACE_FRAME("FCMDM::PD");
    return false;
}

void CFCMDevicesMap::HandleContextTermination(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("FCMDM::HCT");
    if (!pContext)
        return;
    // The map's mutex is held while each device's queue is called, so code that holds a queue's
    // lock must not call back into the map.
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iDeviceID, pDevice] : m_ByID)
        pDevice->HandleContextTermination(pContext);
}

CFCMDevice* CFCMDevicesMap::FindDevice(int32_t iDeviceID)
{
    TRACE_FRAME("FCMDM::FD");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_ByID.find(iDeviceID);
    if (it == m_ByID.end())
        return nullptr;
    // Taken while the map is locked; the caller has to match it with one Release.
    it->second->AddRef();
    return it->second;
}

void CFCMDevicesMap::SetMaxQueuedCommands(int32_t iMax)
{
    TRACE_FRAME("FCMDM::SMQC");
    if (iMax < 1)
        return;
    CMutualExclusionLock lock(m_Mutex);
    // Stored for devices added later, then passed to those already known. Lowering the cap drops
    // nothing: with five commands queued and a cap of 3, new ones are refused until fewer than
    // three remain.
    m_iMaxQueuedCommands = iMax;
    for (auto& [iDeviceID, pDevice] : m_ByID)
        pDevice->SetMaxQueuedCommands(iMax);
}

// Changes the device alone. SetDevice calls it under the map's mutex and has to bring both maps
// into line in the same step.
void CFCMDevice::SetIdentity(int32_t iDeviceID, const std::string& applicationName, const std::string& token)
{
    TRACE_FRAME("FCMD::SI");
    m_iDeviceID = iDeviceID;
    m_ApplicationName = applicationName;
    m_Token = token;
}

void CFCMDevice::SetMaxQueuedCommands(int32_t iMax)
{
    TRACE_FRAME("FCMD::SMQC");
    if (iMax >= 1)
        m_iMaxQueuedCommands.store(iMax, std::memory_order_relaxed);
}

void CFCMDevice::SendPendingDeviceCommands(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("FCMD::SPDC");
    if (!pContext)
        return;
    // The loop runs until the queue is empty, so commands added by another thread meanwhile go out
    // on this link too.
    SCaptureDeviceCommand command;
    ISticky* pHolder = nullptr;
    // One entry at a time: the queue's lock is not held while sending.
    while (m_Commands.Dequeue(command, &pHolder))
    {
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        command.Write(root);
        pContext->SendXMLMessage(document, 4);
    }
    ReleaseSticky(&pHolder);
}

bool CFCMDevice::NotifyDeviceAndSendCommand(CFCMApplicationClient*, const SCaptureDeviceCommand& command,
                                            CMessagingConnectionContext* pSender, const WideString&)
{
    TRACE_FRAME("FCMD::NDASC");
    WideString wsBody;
    WideString wsIcon;
    WideString wsSound;
    WideString wsCommandID;
    command.GetPushNotificationTexts(wsBody, wsIcon, wsSound, wsCommandID);
    {
        CMutualExclusionLock lock(m_QueueMutex);
        bool bQueueIt = true;
        // Runs before the count is read, because it may take out a queued command that the new one
        // supersedes. With a cap of 3 and three queued, a newer value for the same port leaves
        // two, and the append brings it back to three.
        m_Commands.CheckIncomingCommand(command, pSender, bQueueIt);
        if (bQueueIt)
        {
            // The cap is at least 1, as the setters ignore smaller values, so the cast to unsigned
            // cannot wrap.
            if (m_Commands.GetCount() >= static_cast<uint32_t>(m_iMaxQueuedCommands.load(std::memory_order_relaxed)))
                return false;
            m_Commands.Enqueue(command, pSender);
        }
    }
    // A command without a notification text is finished once it is queued or found needless.
    if (wsBody.empty())
        return true;
    // The notification leaves through the push application client, which
    // has no push connection in this build: the command waits in the queue.
    return false;
}

void CFCMDevice::HandleContextTermination(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("FCMD::HCT");
    m_Commands.RemoveCommandsWithContext(pContext);
}
