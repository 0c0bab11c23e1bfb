/*
 * Keeps a list of the host's IPv4 addresses, one entry per interface name and address, in step
 * with the adapters the platform reports. Each pass of Update clears the seen marks, merges every
 * usable address of the adapters that are up, then drops the entries left unmarked. Differences go
 * to the registered listener as removals and additions while the pass runs, and the return value
 * tells whether anything changed. An interface's type and priority are derived from its name
 * alone.
 */
#include "net/NetworkInterfaces.h"

#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "net/TextFields.h"
#include "platform/Sockets.h"

#include <cstring>

namespace
{
bool StartsWith(WideStringView wsvName, const char* szPrefix)
{
    const size_t iLength = strlen(szPrefix);
    // Keeps the loop below inside the view, which need not be terminated.
    if (wsvName.size() < iLength)
        return false;
    for (size_t i = 0; i < iLength; ++i)
        if (wsvName[i] != static_cast<char16_t>(szPrefix[i]))
            return false;
    return true;
}

bool Contains(WideStringView wsvName, const char* szWord)
{
    // Widens char by char, which is right for the plain ASCII words passed here.
    const WideString wstrWord(szWord, szWord + strlen(szWord));
    return wsvName.find(wstrWord) != WideStringView::npos;
}

size_t WideLength(const char16_t* pwsz)
{
    size_t i = 0;
    while (pwsz[i])
        ++i;
    return i;
}

bool IsUsableAddress(uint32_t uiAddress)
{
    return uiAddress != 0 && uiAddress != 0xFFFFFFFFu;
}
} // namespace

// The tests run in order and the first match wins, with case significant: "eth0" gives wired with
// 1, "wlan0" wireless with 2, "tun0" tunnel with 6. A name matching none keeps OTHER with 5,
// between wireless and tunnel. A null name counts as empty, and either output may be null.
void ClassifyInterfaceName(const char16_t* wszName, int* piType, int* piPriority)
{
    TRACE_FRAME("NIV::CIN");
    const WideStringView wsvName(wszName ? wszName : u"");
    int iType = INTERFACE_TYPE_OTHER;
    int iPriority = 5;
    if (StartsWith(wsvName, "lo") || Contains(wsvName, "Loopback"))
        iType = INTERFACE_TYPE_LOOPBACK, iPriority = 0;
    else if (StartsWith(wsvName, "eth") || Contains(wsvName, "Local"))
        iType = INTERFACE_TYPE_WIRED, iPriority = 1;
    else if (StartsWith(wsvName, "wlan") || StartsWith(wsvName, "ra") || StartsWith(wsvName, "en"))
        iType = INTERFACE_TYPE_WIRELESS, iPriority = 2;
    else if (StartsWith(wsvName, "tun") || StartsWith(wsvName, "tap") || StartsWith(wsvName, "br"))
        iType = INTERFACE_TYPE_TUNNEL, iPriority = 6;
    else if (StartsWith(wsvName, "ppp") || StartsWith(wsvName, "pdp_ip") || StartsWith(wsvName, "usb") ||
             StartsWith(wsvName, "rmnet"))
        iType = INTERFACE_TYPE_MOBILE, iPriority = 7;
    if (piType)
        *piType = iType;
    if (piPriority)
        *piPriority = iPriority;
}

CNetworkInterfacesVector::CNetworkInterfacesVector(void* pListenerContext) : m_pListenerContext(pListenerContext)
{
}

int CNetworkInterfacesVector::GetCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int>(size());
}

// The result points into the entry itself, so use it before the list changes; an index out of
// range gives null.
const char16_t* CNetworkInterfacesVector::GetName(int iIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    return iIndex >= 0 && iIndex < static_cast<int>(size()) ? (*this)[static_cast<size_t>(iIndex)].m_wszName : nullptr;
}

const char* CNetworkInterfacesVector::GetAddress(int iIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    return iIndex >= 0 && iIndex < static_cast<int>(size()) ? (*this)[static_cast<size_t>(iIndex)].m_szAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetSecondAddress(int iIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    return iIndex >= 0 && iIndex < static_cast<int>(size()) ? (*this)[static_cast<size_t>(iIndex)].m_szSecondAddress
                                                            : nullptr;
}

const char* CNetworkInterfacesVector::GetAnycastAddress(int iIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    return iIndex >= 0 && iIndex < static_cast<int>(size()) ? (*this)[static_cast<size_t>(iIndex)].m_szAnycastAddress
                                                            : nullptr;
}

int CNetworkInterfacesVector::GetPriority(int iIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    // -1 marks a bad index, as 0 is a real priority, that of loopback.
    return iIndex >= 0 && iIndex < static_cast<int>(size()) ? (*this)[static_cast<size_t>(iIndex)].Priority : -1;
}

int CNetworkInterfacesVector::GetType(int iIndex)
{
    CMutualExclusionLock lock(m_Mutex);
    return iIndex >= 0 && iIndex < static_cast<int>(size()) ? (*this)[static_cast<size_t>(iIndex)].m_iType : 0;
}

// False means either that automatic updating is off or that the pass found no change.
bool CNetworkInterfacesVector::UpdateIfAutomatic()
{
    TRACE_FRAME("NIV::UIA");
    return m_bAutomaticUpdate ? Update() : false;
}

// Returns the former setting so that a caller can put it back; no update is started here.
bool CNetworkInterfacesVector::SetAutomaticUpdate(bool bAutomatic)
{
    bool bPrevious = m_bAutomaticUpdate != 0;
    m_bAutomaticUpdate = bAutomatic ? 1 : 0;
    return bPrevious;
}

// Takes no lock itself, like Merge and RemoveUnseen: Update holds the mutex over all three.
void CNetworkInterfacesVector::ClearSeen()
{
    for (SNetworkInterfaceEntry& entry : *this)
        entry.m_bSeen = 0;
}

bool CNetworkInterfacesVector::Merge(const char16_t* wszName, const char* szAddress, const char* szSecondAddress,
                                     const char* szAnycast)
{
    TRACE_FRAME("NIV::Merge");
    TRACE_WATCH(szAddress);
    // Compare with the texts as they would be stored.
    SNetworkInterfaceEntry incoming{};
    // An uncut long name would never equal its stored form, and its entry would be replaced on
    // every pass.
    CopyCut(incoming.m_wszName, wszName);
    CopyCut(incoming.m_szAddress, szAddress);
    SNetworkInterfaceEntry* pReused = nullptr;
    for (SNetworkInterfaceEntry& entry : *this)
    {
        if (entry.m_bSeen)
            continue;
        // Equal lengths are checked first, so memcmp stays within both texts.
        const bool bSameName = WideLength(entry.m_wszName) == WideLength(incoming.m_wszName) &&
                               memcmp(entry.m_wszName, incoming.m_wszName,
                                      WideLength(entry.m_wszName) * sizeof(char16_t)) == 0;
        if (!bSameName)
            continue;
        if (strcmp(entry.m_szAddress, incoming.m_szAddress) == 0)
        {
            entry.m_bSeen = 1;
            return false;
        }
        // Only a candidate: the search goes on, since a later entry may match exactly.
        pReused = &entry;
    }
    if (pReused)
    {
        pReused->m_bSeen = 1;
        // Told before the copies below, because the listener is handed the entry's own buffer,
        // still holding the old address. Type and priority stay, as the name is unchanged.
        if (m_pListener)
            m_pListener->OnInterfaceAddressRemoved(m_pListenerContext, pReused, pReused->m_iType, pReused->Priority,
                                                   pReused->m_szAddress);
        CopyCut(pReused->m_szAddress, szAddress);
        CopyCut(pReused->m_szSecondAddress, szSecondAddress);
        CopyCut(pReused->m_szAnycastAddress, szAnycast);
        if (m_pListener)
            m_pListener->OnInterfaceAddressAdded(m_pListenerContext, pReused, pReused->m_iType, pReused->Priority,
                                                 pReused->m_szAddress);
        return true;
    }
    CopyCut(incoming.m_szSecondAddress, szSecondAddress);
    CopyCut(incoming.m_szAnycastAddress, szAnycast);
    ClassifyInterfaceName(incoming.m_wszName, &incoming.m_iType, &incoming.Priority);
    incoming.m_bSeen = 1;
    push_back(incoming);
    // Passes the stored element, not the local copy, which ends with this call.
    if (m_pListener)
        m_pListener->OnInterfaceAddressAdded(m_pListenerContext, &back(), back().m_iType, back().Priority,
                                             back().m_szAddress);
    return true;
}

int CNetworkInterfacesVector::RemoveUnseen()
{
    TRACE_FRAME("NIV::RU");
    int iRemoved = 0;
    for (size_t i = 0; i < size();)
    {
        SNetworkInterfaceEntry& entry = (*this)[i];
        if (entry.m_bSeen)
        {
            ++i;
            continue;
        }
        // Must precede the erase, which destroys or overwrites the entry being passed.
        if (m_pListener)
            m_pListener->OnInterfaceAddressRemoved(m_pListenerContext, &entry, entry.m_iType, entry.Priority,
                                                   entry.m_szAddress);
        // The following entries move down one place, so the index is not advanced.
        erase(begin() + static_cast<long>(i));
        ++iRemoved;
    }
    return iRemoved;
}

CWindowsNetworkInterfaces::CWindowsNetworkInterfaces(void* pListenerContext)
    : CNetworkInterfacesVector(pListenerContext)
{
    // Run from this constructor because during the base's one a virtual call would not yet reach
    // this class's Update.
    UpdateIfAutomatic();
}

bool CWindowsNetworkInterfaces::Update()
{
    TRACE_FRAME("WNI::Update");
    // Held through the whole pass, so listeners are called with this mutex taken.
    CMutualExclusionLock lock(m_Mutex);
    ClearSeen();
    // A failed query leaves the entries in place and reports no losses; the cleared marks do no
    // harm, as the next pass clears them again.
    if (!GetPlatformAdapters(m_Adapters))
        return false;
    bool bChanged = false;
    for (const SPlatformAdapter& adapter : m_Adapters)
    {
        // Addresses of an adapter that is down are not merged, so RemoveUnseen drops the entries
        // it had.
        if (!adapter.m_bUp)
            continue;
        const WideString wstrName = ToUtf16(adapter.m_strName);
        // The first usable anycast address is stored with each unicast address of the adapter;
        // without one the text stays empty.
        std::string strAnycast;
        for (uint32_t uiAnycast : adapter.m_AnycastAddresses)
            if (IsUsableAddress(uiAnycast))
            {
                strAnycast = DottedIPv4(uiAnycast);
                break;
            }
        for (uint32_t uiAddress : adapter.m_UnicastAddresses)
        {
            if (!IsUsableAddress(uiAddress))
                continue;
            if (Merge(wstrName.c_str(), DottedIPv4(uiAddress).c_str(), "", strAnycast.c_str()))
                bChanged = true;
        }
    }
    if (RemoveUnseen() > 0)
        bChanged = true;
    return bChanged;
}

// Takes the first adapter with at least six hardware address bytes, up or not, and copies just
// six. On false the caller's buffer is untouched. It queries into its own vector, so it needs no
// list and no lock.
bool GetFirstAdapterHardwareAddress(unsigned char abAddress[6])
{
    TRACE_FRAME("GFAHA");
    std::vector<SPlatformAdapter> adapters;
    if (!GetPlatformAdapters(adapters))
        return false;
    for (const SPlatformAdapter& adapter : adapters)
        if (adapter.m_iHardwareAddressLength >= 6)
        {
            memcpy(abAddress, adapter.m_HardwareAddress, 6);
            return true;
        }
    return false;
}
