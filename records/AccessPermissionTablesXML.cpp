// "kzt:AccessPermissionTables" inside the settings document, and the search of
// the administration pages.

#include "records/AccessPermissionTables.h"

#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"
#include "records/RecordConventions.h"

#include <mutex>

namespace
{
// Carries the access permission tables between memory and the settings XML, and finds table rows
// for a search text. One set of helpers serves both directions: bWrite decides whether a value
// goes out to the element or comes in from it, so each name is spelled in one place. ToXML,
// FromXML and Sync take m_Lock, shared for writing and exclusive for reading, and then run
// SyncLocked, which takes no lock itself. FindEntries holds the shared lock while it scans and
// hands back row indices, not rows.
constexpr char16_t ACCESS_PERMISSION_TABLES_ELEMENT[] = u"kzt:AccessPermissionTables";
constexpr char16_t ACCESS_PERMISSION_ENTRY[] = u"kzt:AccessPermissionEntry";

// A text attribute written only when it holds something.
void SyncOptionalText(CXMLElement element, const char16_t* wszName, bool bWrite, WideString& wsValue)
{
    // Reading goes through even when wsValue is empty, because the value held before says nothing
    // about what the element has.
    if (!bWrite || !wsValue.empty())
        XMLSyncAttributeValue(element, wszName, bWrite, wsValue);
}

void SyncUserPassword(CXMLElement element, bool bWrite, SUserPasswordEntry& entry)
{
    XMLSyncAttributeValue(element, u"kzt:UserName", bWrite, entry.UserName);
    SyncOptionalText(element, u"kzt:Password", bWrite, entry.Password);
    SyncOptionalText(element, u"kzt:PasswordHash", bWrite, entry.PasswordHash);
}

void SyncDevicePassword(CXMLElement element, bool bWrite, SDevicePasswordEntry& entry)
{
    XMLSyncAttributeValue(element, u"kzt:DeviceID", bWrite, entry.DeviceID);
    SyncOptionalText(element, u"kzt:Password", bWrite, entry.Password);
    SyncOptionalText(element, u"kzt:PasswordHash", bWrite, entry.PasswordHash);
}

void SyncLevel(CXMLElement element, bool bWrite, int32_t& iLevel)
{
    XMLSyncEnumAttribute(element, u"kzt:DeviceAccessLevel", ACCESS_LEVEL_NAMES, bWrite, iLevel);
}

void SyncDefaultDeviceAccess(CXMLElement element, bool bWrite, SDefaultDeviceAccessEntry& entry)
{
    XMLSyncAttributeValue(element, u"kzt:DeviceID", bWrite, entry.DeviceID);
    SyncLevel(element, bWrite, entry.DeviceAccessLevel);
}

void SyncDefaultUserAccess(CXMLElement element, bool bWrite, SDefaultUserAccessEntry& entry)
{
    XMLSyncAttributeValue(element, u"kzt:UserName", bWrite, entry.UserName);
    SyncLevel(element, bWrite, entry.DeviceAccessLevel);
}

// The one entry that keeps two of its values in child elements.
void SyncUserDeviceAccess(CXMLElement element, bool bWrite, SUserDeviceAccessEntry& entry)
{
    SyncLevel(element, bWrite, entry.DeviceAccessLevel);
    XMLSyncElementValue(element, u"kzt:UserName", bWrite, entry.UserName);
    XMLSyncElementValue(element, u"kzt:DeviceID", bWrite, entry.DeviceID);
}

// An Allow flag: written always, read only when its element is present.
void SyncAllowFlag(CXMLElement element, const char16_t* wszName, bool bWrite, std::atomic<bool>& bFlag)
{
    // The atomic goes through a plain bool, and the flag is stored only after a successful read,
    // so a write under the shared lock does not change it.
    bool bValue = bFlag;
    CXMLElement child = SyncChild(element, wszName, bWrite);
    if (bWrite)
        child.SetTextBool(bValue);
    else if (child.GetTextBool(bValue))
        bFlag = bValue;
}

bool IsWordOf(const WideString& wsText, const WideString& wsWord)
{
    return ContainsWholeWordNoCase(wsText, wsWord);
}
}

void CAccessPermissionTables::ToXML(CXMLElement parent) const
{
    TRACE_FRAME("APT::TX");
    CXMLElement element = AddRecordElement(parent, ACCESS_PERMISSION_TABLES_ELEMENT);
    // Without a new element nothing is written and the lock is not taken.
    if (!element.IsValid())
        return;
    std::shared_lock lock(m_Lock);
    // The write direction only reads the tables.
    const_cast<CAccessPermissionTables*>(this)->SyncLocked(element, true);
}

void CAccessPermissionTables::FromXML(CXMLElement element)
{
    TRACE_FRAME("APT::FX");
    Sync(element, false);
}

void CAccessPermissionTables::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("APT::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
    {
        std::shared_lock lock(m_Lock);
        SyncLocked(element, true);
        return;
    }
    // Reading changes the tables, so it must hold the lock alone. MarkEdited runs before the lock
    // is released, and after each read, whether or not a value came out different.
    std::unique_lock lock(m_Lock);
    SyncLocked(element, false);
    MarkEdited();
}

// The caller must hold m_Lock already: shared is enough when bWrite is true, exclusive is needed
// when it is false.
void CAccessPermissionTables::SyncLocked(CXMLElement element, bool bWrite)
{
    if (bWrite)
        DeclareProductNamespace(element);
    // The level goes through a local copy and is stored back only after a successful read. Storing
    // it on a write as well would change a member while other threads may hold the same shared
    // lock.
    int32_t iLevel = DefaultDeviceAccessLevel;
    if (XMLSyncEnumChild(element, u"kzt:DefaultDeviceAccessLevel", ACCESS_LEVEL_NAMES, bWrite,
                           iLevel) &&
        !bWrite)
        DefaultDeviceAccessLevel = iLevel;
    SyncAllowFlag(element, u"kzt:AllowUnlistedDevices", bWrite, AllowUnlistedDevices);
    SyncAllowFlag(element, u"kzt:AllowUnlistedUsers", bWrite, AllowUnlistedUsers);

    XMLSyncRecordList(u"kzt:UserPasswordEntry", SyncChild(element, u"kzt:UserPasswordTable", bWrite), bWrite,
                      UserPasswordTable, SyncUserPassword);
    XMLSyncRecordList(u"kzt:DevicePasswordEntry", SyncChild(element, u"kzt:DevicePasswordTable", bWrite), bWrite,
                      DevicePasswordTable, SyncDevicePassword);
    // This table and the next two use the same row name, kzt:AccessPermissionEntry, so only the
    // enclosing child element tells their rows apart. Each container name must stay paired with
    // its own table and row function.
    XMLSyncRecordList(ACCESS_PERMISSION_ENTRY, SyncChild(element, u"kzt:DefaultDeviceAccessPermissionsTable", bWrite),
                      bWrite, DefaultDeviceAccessPermissionsTable, SyncDefaultDeviceAccess);
    XMLSyncRecordList(ACCESS_PERMISSION_ENTRY, SyncChild(element, u"kzt:DefaultUserAccessPermissionsTable", bWrite),
                      bWrite, DefaultUserAccessPermissionsTable, SyncDefaultUserAccess);
    XMLSyncRecordList(ACCESS_PERMISSION_ENTRY, SyncChild(element, u"kzt:UserDeviceAccessPermissionsTable", bWrite),
                      bWrite, UserDeviceAccessPermissionsTable, SyncUserDeviceAccess);
}

void CAccessPermissionTables::FindEntries(const WideString& wsSearchText, const std::set<int32_t>& deviceIDs,
                                          std::set<int32_t>& userPasswordEntries,
                                          std::set<int32_t>& devicePasswordEntries,
                                          std::set<int32_t>& defaultDeviceAccessEntries,
                                          std::set<int32_t>& defaultUserAccessEntries,
                                          std::set<int32_t>& userDeviceAccessEntries) const
{
    TRACE_FRAME("APT::FE");
    // The results are cleared before the empty test, so an empty search text gives five empty sets
    // even when deviceIDs holds something.
    userPasswordEntries.clear();
    devicePasswordEntries.clear();
    defaultDeviceAccessEntries.clear();
    defaultUserAccessEntries.clear();
    userDeviceAccessEntries.clear();
    if (wsSearchText.empty())
        return;

    // The flag is needed beside iLevel: without a match iLevel stays dalUndefined, a value that a
    // row can hold too, and such rows would then be found by any text.
    bool bLevelMatched = false;
    int32_t iLevel = dalUndefined;
    // The level names are compared as zero-terminated texts: a text holding a
    // zero would otherwise match on its first part.
    bool bWholeText = wsSearchText.find(u'\0') == WideString::npos;
    for (const SXMLEnumName& row : ACCESS_LEVEL_NAMES)
    {
        if (bWholeText && CompareWideTextNoCase(wsSearchText.c_str(), row.m_wszName) == 0)
        {
            bLevelMatched = true;
            iLevel = row.m_iValue;
            break;
        }
    }
    TRACE_WATCH(iLevel);
    bool bDevices = !deviceIDs.empty();
    // Device matches come only from the caller's deviceIDs; the search text is not compared with
    // device numbers here.
    auto isListedDevice = [&](int32_t iDeviceID) { return deviceIDs.count(iDeviceID) != 0; };
    auto hasLevel = [&](int32_t iEntryLevel) { return bLevelMatched && iEntryLevel == iLevel; };

    // Taken only now because the level lookup above touches no table. Once it is released the
    // indices can go stale, as a later change may move or remove rows.
    std::shared_lock lock(m_Lock);
    // Sets are filled in index order, so every insertion goes to the end.
    for (size_t i = 0; i < UserPasswordTable.size(); ++i)
    {
        if (IsWordOf(UserPasswordTable[i].UserName, wsSearchText))
            userPasswordEntries.insert(userPasswordEntries.end(), static_cast<int32_t>(i));
    }
    if (bDevices)
    {
        for (size_t i = 0; i < DevicePasswordTable.size(); ++i)
        {
            // With deviceIDs {7} and rows for devices 3, 7 and 7, the result is the indices 1 and
            // 2.
            if (isListedDevice(DevicePasswordTable[i].DeviceID))
                devicePasswordEntries.insert(devicePasswordEntries.end(), static_cast<int32_t>(i));
        }
    }
    // These rows hold no user name, so without a listed device or a matched level none could be
    // found and the scan is skipped.
    if (bDevices || bLevelMatched)
    {
        for (size_t i = 0; i < DefaultDeviceAccessPermissionsTable.size(); ++i)
        {
            const SDefaultDeviceAccessEntry& entry = DefaultDeviceAccessPermissionsTable[i];
            if (hasLevel(entry.DeviceAccessLevel) || isListedDevice(entry.DeviceID))
                defaultDeviceAccessEntries.insert(defaultDeviceAccessEntries.end(), static_cast<int32_t>(i));
        }
    }
    // No test guards this scan or the next, since a user name can match whatever the device list
    // and the level lookup gave.
    for (size_t i = 0; i < DefaultUserAccessPermissionsTable.size(); ++i)
    {
        const SDefaultUserAccessEntry& entry = DefaultUserAccessPermissionsTable[i];
        if (hasLevel(entry.DeviceAccessLevel) || IsWordOf(entry.UserName, wsSearchText))
            defaultUserAccessEntries.insert(defaultUserAccessEntries.end(), static_cast<int32_t>(i));
    }
    for (size_t i = 0; i < UserDeviceAccessPermissionsTable.size(); ++i)
    {
        const SUserDeviceAccessEntry& entry = UserDeviceAccessPermissionsTable[i];
        // One match is enough, and a row matching in several ways is still entered once.
        if (hasLevel(entry.DeviceAccessLevel) || isListedDevice(entry.DeviceID) ||
            IsWordOf(entry.UserName, wsSearchText))
            userDeviceAccessEntries.insert(userDeviceAccessEntries.end(), static_cast<int32_t>(i));
    }
}
