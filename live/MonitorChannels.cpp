/*
 * Keeps the server's state for one viewer link and turns the viewer's name and password into XML
 * and form text. Senders take a counted reference on the link under the channel's lock, drop the
 * lock, use the link and release it, so a slow send does not hold up logins. A data packet ends
 * either accepted by the link or completed here with a failure status. Access questions combine
 * the identifications held at that moment with permission tables the caller passes in. Call
 * devices are copied out before the hub is told to end their calls.
 */
#include "live/MonitorChannels.h"

#include "devices/CaptureDeviceChannelsMap.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "live/MonitorLinkFlags.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/RecordConventions.h"

#include <algorithm>

namespace
{
// Also the starting value of the maximum searches below, so a table answer of 0 comes out as 1 and
// a viewer without identifications gets 1.
constexpr int32_t ACCESS_FORBIDDEN = 1;
constexpr int32_t CMD_CALL_REQUEST = 98;
} // namespace

// ---- CMonitorIdentification ----

void CMonitorIdentification::Write(CXMLElement parent)
{
    TRACE_FRAME("MI::TX");
    CXMLElement element = parent.AddChild(MONITOR_IDENTIFICATION_ELEMENT, XML_PRODUCT_NAMESPACE);
    element.GetOrAddChild(u"kzt:UserName", XML_PRODUCT_NAMESPACE, true).SetText(UserName);
    element.GetOrAddChild(u"kzt:Password", XML_PRODUCT_NAMESPACE, true).SetText(Password);
}

// The password child alone decides the result. The name is stored first, so after a false return
// UserName may already have changed while Password has not.
bool CMonitorIdentification::Read(CXMLElement element)
{
    TRACE_FRAME("MI::FX");
    CXMLElement userName = element.GetChild(u"kzt:UserName");
    if (userName.IsValid())
        userName.GetText(UserName);
    CXMLElement password = element.GetChild(u"kzt:Password");
    if (!password.IsValid())
        return false;
    password.GetText(Password);
    return true;
}

// The record carries no binary attachments: the count is 0 and the caller's pointer is left
// untouched.
int32_t CMonitorIdentification::GetAttachedData(uint8_t**&)
{
    TRACE_FRAME("MI::GAD");
    return 0;
}

int32_t CMonitorIdentification::GetKind()
{
    TRACE_FRAME("MI::GK");
    return rkMonitorIdentification;
}

// On success the output is replaced, not appended to.
bool CMonitorIdentification::ToFormText(std::string& strOutput, bool bPassword) const
{
    TRACE_FRAME("MI::TFT");
    if (UserName.empty())
        return false;
    std::string strName;
    Utf16ToUtf8String(UserName, strName);
    // Encoding follows the UTF-8 conversion because it works on bytes. It also keeps separators
    // inside a value from splitting the form: the name "a&b" gives "username=a%26b".
    UrlEncodeInPlace(strName);
    strOutput = "username=";
    strOutput += strName;
    if (bPassword)
    {
        std::string strPassword;
        Utf16ToUtf8String(Password, strPassword);
        UrlEncodeInPlace(strPassword);
        // An empty password leaves the whole "&password=" part out, so the text is then the same
        // as with bPassword false.
        if (!strPassword.empty())
        {
            strOutput += "&password=";
            strOutput += strPassword;
        }
    }
    return true;
}

// ---- CMonitorChannel ----

CMonitorChannel::~CMonitorChannel()
{
    TRACE_FRAME("MC::~MC");
    AssignSticky(&m_pConnection, nullptr);
}

// Setting the link already held changes no count. Otherwise the new reference is taken before the
// old pointer is replaced, so m_pConnection points at a counted link whenever the lock is free.
void CMonitorChannel::SetConnection(CMessagingConnectionContext* pConnection)
{
    TRACE_FRAME("MC::SC");
    CMessagingConnectionContext* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (pConnection == m_pConnection)
            return;
        if (pConnection)
            pConnection->AddRef();
        pOld = m_pConnection;
        m_pConnection = pConnection;
    }
    // Outside the channel's lock: the last release of a link takes its locks.
    if (pOld)
        pOld->Release();
}

CMessagingConnectionContext* CMonitorChannel::GetConnection(CMessagingConnectionContext** ppHolder)
{
    TRACE_FRAME("MC::GC");
    CMessagingConnectionContext* pConnection = nullptr;
    {
        // Reading the pointer and adding the reference share one lock, otherwise SetConnection on
        // another thread could release the last reference between the two.
        CMutualExclusionLock lock(m_Mutex);
        pConnection = m_pConnection;
        if (pConnection)
            pConnection->AddRef();
    }
    if (ppHolder)
    {
        // The holder's old link goes only after the new reference is taken, so a holder that
        // already had this same link never drops its count to zero. The release runs outside the
        // channel's lock, as in SetConnection.
        CMessagingConnectionContext* pOld = *ppHolder;
        *ppHolder = pConnection;
        if (pOld)
            pOld->Release();
    }
    else if (pConnection)
    {
        pConnection->Release();
    }
    return pConnection;
}

// The answer can be outdated as soon as the lock is released; code that goes on to use the link
// needs a reference from GetConnection instead.
bool CMonitorChannel::HasConnection()
{
    TRACE_FRAME("MC::HC");
    CMutualExclusionLock lock(m_Mutex);
    return m_pConnection != nullptr;
}

bool CMonitorChannel::IsReadyForFurtherData()
{
    TRACE_FRAME("MC::IRFFD");
    // The holder must start as null, because GetConnection releases whatever it finds there. The
    // reference it takes has to be given back on each path that got a link.
    CMessagingConnectionContext* pConnection = nullptr;
    if (!GetConnection(&pConnection))
        return false;
    const bool bReady = pConnection->IsReadyForFurtherData();
    pConnection->Release();
    return bReady;
}

// False without a link or when the link refuses the text. Neither case counts in
// m_iFailedDataSends, which covers data packets only.
bool CMonitorChannel::SendMessageToMonitor(const char* szMessage, int iLength, int32_t iSendFlags)
{
    TRACE_FRAME("MC::SMTM");
    CMessagingConnectionContext* pConnection = nullptr;
    if (!GetConnection(&pConnection))
        return false;
    const bool bSent = pConnection->SendXMLText(szMessage, iLength, nullptr, iSendFlags);
    pConnection->Release();
    return bSent;
}

bool CMonitorChannel::SendDataPacketToMonitor(SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MC::SDPTM");
    if (!pPacket)
        return false;
    CMessagingConnectionContext* pConnection = nullptr;
    // A missing link is no early return here: the null goes on to SendDataPacketOnLink, which
    // still has to complete the packet and count the failure.
    GetConnection(&pConnection);
    const bool bSent = SendDataPacketOnLink(pConnection, pPacket);
    if (pConnection)
        pConnection->Release();
    return bSent;
}

bool CMonitorChannel::SendDataPacketOnLink(CMessagingConnectionContext* pConnection, SBinaryPacketFields* pPacket)
{
    TRACE_FRAME("MC::SDPOL");
    if (!pPacket)
        return false;
    CMessagingConnectionContext* pSender = pConnection ? pConnection->ResolveSendingContext(nullptr) : nullptr;
    bool bSent = false;
    // True from SendPacketIfReady means the link has taken the packet's use, so it must not be
    // completed again below; bSent then carries the outcome, and a false there is not added to the
    // failure count.
    if (pSender && pSender->SendPacketIfReady(pPacket, &bSent))
        return bSent;
    // Relaxed order is enough for a plain tally: no other data is published through it.
    m_iFailedDataSends.fetch_add(1, std::memory_order_relaxed);
    pPacket->HandleData(pPacket->m_pPacketBuffer, 0, PACKET_NOT_HANDED_TO_VIEWER);
    return false;
}

// Answers from the first rule that applies: the link's direction, missing tables, no
// identification, then the identifications in turn. One identification with a sufficient level is
// enough.
bool CMonitorChannel::IsDeviceAccessLevelSufficient(int32_t iDeviceID, const CAccessPermissionTables* pTables,
                                                    int32_t iRequiredLevel)
{
    TRACE_FRAME("MC::IDALS");
    CMutualExclusionLock lock(m_Mutex);
    // Links this server opened carry no user of this server: trusted.
    if (m_pConnection && !m_pConnection->m_bServerSide)
        return true;
    if (!pTables)
        return false;
    // Without a login the tables' rule for unlisted users decides, for this device and level.
    if (m_Identifications.empty())
        return pTables->IsUnlistedUserAllowed(iDeviceID, iRequiredLevel);
    for (const CMonitorIdentification& identification : m_Identifications)
        if (CAccessPermissionTables::IsAccessLevelSufficient(
                pTables->GetUserDeviceAccessLevel(identification.UserName, iDeviceID), iRequiredLevel))
            return true;
    return false;
}

// Gives the highest level among the identifications, so with levels 2 and 4 the result is 4.
// Unlike the check above, it does not look at who opened the link.
int32_t CMonitorChannel::GetDeviceAccessLevel(int32_t iDeviceID, const CAccessPermissionTables* pTables)
{
    TRACE_FRAME("MC::GDevAL");
    if (!pTables)
        return ACCESS_FORBIDDEN;
    CMutualExclusionLock lock(m_Mutex);
    // The default applies only to a viewer with no identification. If unlisted users are not
    // allowed, the loop has nothing to visit and the forbidden level stands.
    if (m_Identifications.empty() && pTables->AllowUnlistedUsers.load())
        return pTables->GetDefaultDeviceAccessLevel(iDeviceID);
    int32_t iLevel = ACCESS_FORBIDDEN;
    for (const CMonitorIdentification& identification : m_Identifications)
        iLevel = std::max(iLevel, pTables->GetUserDeviceAccessLevel(identification.UserName, iDeviceID));
    return iLevel;
}

// There is no rule for unlisted users here: a viewer without identifications gets the forbidden
// level.
int32_t CMonitorChannel::GetDefaultAccessLevel(const CAccessPermissionTables* pTables)
{
    TRACE_FRAME("MC::GDefAL");
    if (!pTables)
        return ACCESS_FORBIDDEN;
    CMutualExclusionLock lock(m_Mutex);
    int32_t iLevel = ACCESS_FORBIDDEN;
    for (const CMonitorIdentification& identification : m_Identifications)
        iLevel = std::max(iLevel, pTables->GetDefaultUserAccessLevel(identification.UserName));
    return iLevel;
}

bool CMonitorChannel::FindUserByName(const WideString& wsUserName)
{
    TRACE_FRAME("MC::FUBN");
    CMutualExclusionLock lock(m_Mutex);
    return std::any_of(m_Identifications.begin(), m_Identifications.end(),
                       [&](const CMonitorIdentification& held) { return held.UserName == wsUserName; });
}

// Appends to the caller's text without clearing it.
int32_t CMonitorChannel::GetUserLoginText(std::string& strOutput)
{
    TRACE_FRAME("MC::GULIT");
    CMutualExclusionLock lock(m_Mutex);
    if (m_Identifications.empty())
    {
        strOutput += "You are not logged in.";
        return 0;
    }
    strOutput += "You are logged in as ";
    int32_t iNames = 0;
    for (const CMonitorIdentification& identification : m_Identifications)
    {
        if (identification.UserName.empty())
            continue;
        // The test uses the names written, not the position in the list, so a skipped empty name
        // leaves no stray comma: "", "a", "b" gives "a, b" and the result 2.
        if (iNames > 0)
            strOutput += ", ";
        std::string strName;
        Utf16ToUtf8String(identification.UserName, strName);
        strOutput += strName;
        ++iNames;
    }
    strOutput += ".";
    return iNames;
}

// Takes the first non-empty name in login order. The output is written during the search, so after
// false it is empty if only nameless identifications were held, and unchanged if there were none.
bool CMonitorChannel::GetAuthenticatedUserName(WideString& wsUserName)
{
    TRACE_FRAME("MC::GAUN");
    CMutualExclusionLock lock(m_Mutex);
    for (const CMonitorIdentification& identification : m_Identifications)
    {
        wsUserName = identification.UserName;
        if (!wsUserName.empty())
            return true;
    }
    return false;
}

// Name and password come from the same entry, the first with a name. On false the caller's object
// is untouched.
bool CMonitorChannel::GetSignedInMonitorIdentification(CMonitorIdentification& identification)
{
    TRACE_FRAME("MC::GSMI");
    CMutualExclusionLock lock(m_Mutex);
    for (const CMonitorIdentification& held : m_Identifications)
    {
        if (held.UserName.empty())
            continue;
        identification.UserName = held.UserName;
        identification.Password = held.Password;
        return true;
    }
    return false;
}

void CMonitorChannel::AddIdentification(const CMonitorIdentification& identification)
{
    TRACE_FRAME("MC::AddId");
    CMutualExclusionLock lock(m_Mutex);
    // Cleared before the duplicate test, so that presenting an identification already held also
    // ends the logged-out state.
    m_bLoggedOut = false;
    for (const CMonitorIdentification& held : m_Identifications)
        if (held.IsEqual(identification))
            return;
    m_Identifications.push_back(identification);
}

// List and flag change under one lock, so no reader sees one without the other. The link, the call
// devices and the told devices stay.
void CMonitorChannel::LogOut()
{
    TRACE_FRAME("MC::LO");
    CMutualExclusionLock lock(m_Mutex);
    m_Identifications.clear();
    m_bLoggedOut = true;
}

bool CMonitorChannel::IsLoggedOut()
{
    TRACE_FRAME("MC::ILO");
    CMutualExclusionLock lock(m_Mutex);
    return m_bLoggedOut;
}

// Resets the flag alone; no identification is restored.
void CMonitorChannel::ClearLoggedOut()
{
    TRACE_FRAME("MC::CLO");
    CMutualExclusionLock lock(m_Mutex);
    m_bLoggedOut = false;
}

// Counts entries with an empty name too, so it can exceed the number GetUserLoginText returns.
int32_t CMonitorChannel::GetIdentificationsCount()
{
    TRACE_FRAME("MC::GIC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Identifications.size());
}

// The copy is finished before the lock is released, so the caller can walk it while logins and
// logouts go on.
std::vector<CMonitorIdentification> CMonitorChannel::CopyIdentifications()
{
    TRACE_FRAME("MC::CI");
    CMutualExclusionLock lock(m_Mutex);
    return m_Identifications;
}

// A set, not a counter: adding a device twice keeps one entry, and a single RemoveCallDevice
// clears it.
void CMonitorChannel::AddCallDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::ACD");
    CMutualExclusionLock lock(m_Mutex);
    m_CallDevices.insert(iDeviceID);
}

void CMonitorChannel::RemoveCallDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::RCD");
    CMutualExclusionLock lock(m_Mutex);
    m_CallDevices.erase(iDeviceID);
}

bool CMonitorChannel::HasCallDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::HCD");
    CMutualExclusionLock lock(m_Mutex);
    return m_CallDevices.count(iDeviceID) != 0;
}

std::set<int32_t> CMonitorChannel::CopyCallDevices()
{
    TRACE_FRAME("MC::CCD");
    CMutualExclusionLock lock(m_Mutex);
    return m_CallDevices;
}

void CMonitorChannel::EndAllDeviceCalls(ICaptureDeviceChannelsHub* pHub)
{
    TRACE_FRAME("MC::DADC");
    if (!pHub)
        return;
    // The hub is called without the channel's lock.
    const std::set<int32_t> devices = CopyCallDevices();
    // One command object serves all devices, with only DeviceID changing. Call devices 3 and 7
    // give two commands, and a device added after the copy gets none.
    SCaptureDeviceCommand command;
    command.Type = CMD_CALL_REQUEST;
    command.Enable = false;
    for (int32_t iDeviceID : devices)
    {
        command.DeviceID = iDeviceID;
        pHub->SendCommandToDeviceFromMonitor(command);
    }
}

void CMonitorChannel::AddDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::AD");
    CMutualExclusionLock lock(m_Mutex);
    m_Devices.insert(iDeviceID);
}

bool CMonitorChannel::HasDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MC::HD");
    CMutualExclusionLock lock(m_Mutex);
    return m_Devices.count(iDeviceID) != 0;
}
