/*
 * Answers which level a user holds on a device and whether a password fits, from five tables that
 * can be edited by position. A reader-writer lock guards the tables: readers share it and edits
 * take it alone. Each edit ends with MarkEdited, and the next check calls LockFreshIndex, which
 * rebuilds hash lookups from key to table position before answering. Positions, whether from the
 * index or a Find method, hold only until the next edit.
 */
#include "records/AccessPermissionTables.h"

#include "foundation/TraceFrame.h"
#include "records/RecordConventions.h"
#include "security/ConstantTime.h"
#include "security/Md5Hex.h"

#include <mutex>

namespace
{
// Stored digests and digests made for a check must use the same letter case, because they are
// compared as text.
constexpr int MD5_UPPER_CASE = 1;

// Keeps the first position of each key.
template <typename TMap, typename TKey>
void IndexFirst(TMap& map, const TKey& key, size_t uiPosition)
{
    // try_emplace leaves an existing key alone, so of two entries with the same key the one nearer
    // the start of the table decides. With the same user at positions 2 and 5, lookups give 2.
    map.try_emplace(key, static_cast<int32_t>(uiPosition));
}

// Gives the table position, or -1 when the key is absent; the Find methods pass that -1 on to
// their callers.
template <typename TMap, typename TKey>
int32_t FindIndexed(const TMap& map, const TKey& key)
{
    auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

// The user's own entry for the device, or none; the caller holds the lock.
SUserDeviceAccessEntry* FindUserDeviceEntry(std::vector<SUserDeviceAccessEntry>& table, const WideString& wsUserName,
                                            int32_t iDeviceID)
{
    TRACE_FRAME("APT::FUDE");
    // Scans the table instead of using the index, because its callers hold the exclusive lock and
    // the index may be stale. It stops at the first match, the same entry the index would give.
    for (SUserDeviceAccessEntry& entry : table)
        if (entry.UserName == wsUserName && entry.DeviceID == iDeviceID)
            return &entry;
    return nullptr;
}
}

// The lock is not copied. Going through the assignment means the source is read under its own
// lock.
CAccessPermissionTables::CAccessPermissionTables(const CAccessPermissionTables& other)
{
    *this = other;
}

CAccessPermissionTables& CAccessPermissionTables::operator=(const CAccessPermissionTables& other)
{
    TRACE_FRAME("APT::OA");
    // Must come before the locks: on self-assignment both would be taken on the same mutex, shared
    // and then exclusive, and the thread would block itself.
    if (this == &other)
        return *this;
    // Held for the whole copy, so the five tables come from one moment and no edit made under that
    // lock falls between them.
    std::shared_lock sourceLock(other.m_Lock);
    std::unique_lock lock(m_Lock);
    DefaultDeviceAccessLevel = other.DefaultDeviceAccessLevel.load();
    AllowUnlistedDevices = other.AllowUnlistedDevices.load();
    AllowUnlistedUsers = other.AllowUnlistedUsers.load();
    UserPasswordTable = other.UserPasswordTable;
    DevicePasswordTable = other.DevicePasswordTable;
    DefaultDeviceAccessPermissionsTable = other.DefaultDeviceAccessPermissionsTable;
    DefaultUserAccessPermissionsTable = other.DefaultUserAccessPermissionsTable;
    UserDeviceAccessPermissionsTable = other.UserDeviceAccessPermissionsTable;
    // The index is not copied; this object builds its own from its own tables at the next check.
    MarkEdited();
    return *this;
}

// ---- Whole tables ------------------------------------------------------------

template <typename T>
int32_t CAccessPermissionTables::CountOf(const std::vector<T>& table) const
{
    std::shared_lock lock(m_Lock);
    return static_cast<int32_t>(table.size());
}

// Takes the lock itself, despite its name, so the caller must not hold it. Growing appends
// default-made entries to be filled by the Set methods, and shrinking drops entries from the end.
// A negative size is refused, since the cast to size_t would make it huge.
template <typename T>
bool CAccessPermissionTables::ResizeLocked(std::vector<T>& table, int32_t iSize)
{
    if (iSize < 0)
        return false;
    std::unique_lock lock(m_Lock);
    table.resize(static_cast<size_t>(iSize));
    MarkEdited();
    return true;
}

// Also takes the lock itself. Entries after the removed one move down by one: removing position 1
// of four turns 2 and 3 into 1 and 2, so a caller removing several should work from the end.
template <typename T>
bool CAccessPermissionTables::RemoveLocked(std::vector<T>& table, int32_t iIndex)
{
    std::unique_lock lock(m_Lock);
    // Checked under the same lock as the erase, since a resize in between could make a valid
    // position invalid.
    if (!IsListIndex(table, iIndex))
        return false;
    table.erase(table.begin() + iIndex);
    MarkEdited();
    return true;
}

// Returns a snapshot that the caller can walk without a lock; later edits do not show in it.
template <typename T>
std::vector<T> CAccessPermissionTables::CopyOf(const std::vector<T>& table) const
{
    std::shared_lock lock(m_Lock);
    return table;
}

// ---- Index -----------------------------------------------------------------

std::shared_lock<std::shared_mutex> CAccessPermissionTables::LockFreshIndex() const
{
    // Returns with the shared lock held and the index matching the tables. The caller keeps the
    // lock for as long as it uses positions or entries.
    std::shared_lock lock(m_Lock);
    while (m_bIndexStale)
    {
        // Rebuilt once by whichever check comes first after an edit.
        lock.unlock();
        {
            // A shared lock cannot be turned into an exclusive one, so it was given up first.
            // Another thread may have rebuilt the index in that gap, hence the second test of the
            // flag.
            std::unique_lock exclusive(m_Lock);
            if (m_bIndexStale)
                RebuildIndex();
        }
        // An edit can slip in between the two locks and make the index stale again, which is why
        // the flag is tested in a loop.
        lock.lock();
    }
    return lock;
}

// Needs the exclusive lock, although it is const: it replaces the index and clears the stale flag,
// which readers look at under the shared lock.
void CAccessPermissionTables::RebuildIndex() const
{
    TRACE_FRAME("APT::RI");
    // Built aside and moved in at the end, so an allocation that throws leaves the former index in
    // place and still marked stale.
    SIndex index;
    index.m_UserPasswords.reserve(UserPasswordTable.size());
    for (size_t i = 0; i < UserPasswordTable.size(); ++i)
    {
        IndexFirst(index.m_UserPasswords, std::u16string_view(UserPasswordTable[i].UserName), i);
        // Counts every entry with a hash, also a repeated name that the index passes over.
        if (!UserPasswordTable[i].PasswordHash.empty())
            ++index.m_iHashedUserPasswords;
    }
    index.m_DevicePasswords.reserve(DevicePasswordTable.size());
    for (size_t i = 0; i < DevicePasswordTable.size(); ++i)
        IndexFirst(index.m_DevicePasswords, DevicePasswordTable[i].DeviceID, i);
    index.m_DefaultDeviceLevels.reserve(DefaultDeviceAccessPermissionsTable.size());
    for (size_t i = 0; i < DefaultDeviceAccessPermissionsTable.size(); ++i)
        IndexFirst(index.m_DefaultDeviceLevels, DefaultDeviceAccessPermissionsTable[i].DeviceID, i);
    index.m_DefaultUserLevels.reserve(DefaultUserAccessPermissionsTable.size());
    for (size_t i = 0; i < DefaultUserAccessPermissionsTable.size(); ++i)
        IndexFirst(index.m_DefaultUserLevels, std::u16string_view(DefaultUserAccessPermissionsTable[i].UserName), i);
    index.m_UserDeviceEntries.reserve(UserDeviceAccessPermissionsTable.size());
    for (size_t i = 0; i < UserDeviceAccessPermissionsTable.size(); ++i)
    {
        const SUserDeviceAccessEntry& entry = UserDeviceAccessPermissionsTable[i];
        IndexFirst(index.m_UserDeviceEntries, SUserDeviceKey{entry.UserName, entry.DeviceID}, i);
    }
    m_Index = std::move(index);
    m_bIndexStale = false;
}

// ---- Checks ----------------------------------------------------------------

int32_t CAccessPermissionTables::DefaultDeviceLevelLocked(int32_t iDeviceID) const
{
    int32_t iPosition = FindIndexed(m_Index.m_DefaultDeviceLevels, iDeviceID);
    return iPosition < 0 ? DefaultDeviceAccessLevel.load()
                         : DefaultDeviceAccessPermissionsTable[static_cast<size_t>(iPosition)].DeviceAccessLevel;
}

// Works like the device lookup and needs the same lock; a user without an entry falls back to the
// same general default.
int32_t CAccessPermissionTables::DefaultUserLevelLocked(const WideString& wsUserName) const
{
    int32_t iPosition = FindIndexed(m_Index.m_DefaultUserLevels, std::u16string_view(wsUserName));
    return iPosition < 0 ? DefaultDeviceAccessLevel.load()
                         : DefaultUserAccessPermissionsTable[static_cast<size_t>(iPosition)].DeviceAccessLevel;
}

int32_t CAccessPermissionTables::GetDefaultDeviceAccessLevel(int32_t iDeviceID) const
{
    TRACE_FRAME("APT::GDDAL");
    TRACE_WATCH(iDeviceID);
    auto lock = LockFreshIndex();
    return DefaultDeviceLevelLocked(iDeviceID);
}

bool CAccessPermissionTables::IsUnlistedUserAllowed(int32_t iDeviceID, int32_t iRequiredLevel) const
{
    TRACE_FRAME("APT::IUUA");
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iRequiredLevel);
    // Read without the lock, as it is an atomic. The level is then fetched through the public
    // method, which locks for itself, so no lock may be held here.
    if (!AllowUnlistedUsers)
        return false;
    return GetDefaultDeviceAccessLevel(iDeviceID) >= iRequiredLevel;
}

int32_t CAccessPermissionTables::GetDefaultUserAccessLevel(const WideString& wsUserName) const
{
    TRACE_FRAME("APT::GDUAL");
    auto lock = LockFreshIndex();
    return DefaultUserLevelLocked(wsUserName);
}

// The first source that has an entry decides: the pair's own, the device's default, the user's
// default, then the general default. Levels are not combined. If the device's default is 5 and the
// user's is 8, the result is 5, while an entry of 3 for the pair gives 3.
int32_t CAccessPermissionTables::GetUserDeviceAccessLevel(const WideString& wsUserName, int32_t iDeviceID) const
{
    TRACE_FRAME("APT::GUDAL");
    TRACE_WATCH(iDeviceID);
    auto lock = LockFreshIndex();
    int32_t iPosition = FindIndexed(m_Index.m_UserDeviceEntries, SUserDeviceKey{wsUserName, iDeviceID});
    if (iPosition >= 0)
        return UserDeviceAccessPermissionsTable[static_cast<size_t>(iPosition)].DeviceAccessLevel;
    // The device's default wins over the user's.
    iPosition = FindIndexed(m_Index.m_DefaultDeviceLevels, iDeviceID);
    if (iPosition >= 0)
        return DefaultDeviceAccessPermissionsTable[static_cast<size_t>(iPosition)].DeviceAccessLevel;
    return DefaultUserLevelLocked(wsUserName);
}

bool CAccessPermissionTables::HasUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID,
                                                  int32_t iRequiredLevel) const
{
    // Levels are ordered numbers, so a granted 6 satisfies a required 5 and a granted 4 does not.
    return GetUserDeviceAccessLevel(wsUserName, iDeviceID) >= iRequiredLevel;
}

// A stored hash takes precedence: when there is one, the text field is not looked at. The
// comparison is by ConstantTimeEquals, so that its duration does not tell how much of the value
// matched.
bool CAccessPermissionTables::IsPasswordAccepted(const WideString& wsPassword, const WideString& wsStoredPassword,
                                                 const WideString& wsStoredHash)
{
    if (!wsStoredHash.empty())
    {
        WideString wsDigest;
        Md5HexDigestOfText(wsPassword, MD5_UPPER_CASE, wsDigest);
        return ConstantTimeEquals(WideStringView(wsDigest), WideStringView(wsStoredHash));
    }
    return ConstantTimeEquals(WideStringView(wsPassword), WideStringView(wsStoredPassword));
}

bool CAccessPermissionTables::CheckUserPassword(const WideString& wsUserName, const WideString& wsPassword) const
{
    TRACE_FRAME("APT::CUP");
    auto lock = LockFreshIndex();
    int32_t iPosition = FindIndexed(m_Index.m_UserPasswords, std::u16string_view(wsUserName));
    // For a name that is not in the table the password plays no part; the setting alone decides.
    if (iPosition < 0)
        return AllowUnlistedUsers;
    const SUserPasswordEntry& entry = UserPasswordTable[static_cast<size_t>(iPosition)];
    return IsPasswordAccepted(wsPassword, entry.Password, entry.PasswordHash);
}

bool CAccessPermissionTables::CheckDevicePassword(int32_t iDeviceID, const WideString& wsPassword) const
{
    TRACE_FRAME("APT::CDP");
    TRACE_WATCH(iDeviceID);
    auto lock = LockFreshIndex();
    int32_t iPosition = FindIndexed(m_Index.m_DevicePasswords, iDeviceID);
    // As with users, a device missing from the table is judged by its setting and not by the
    // password.
    if (iPosition < 0)
        return AllowUnlistedDevices;
    const SDevicePasswordEntry& entry = DevicePasswordTable[static_cast<size_t>(iPosition)];
    return IsPasswordAccepted(wsPassword, entry.Password, entry.PasswordHash);
}

int32_t CAccessPermissionTables::FindUserByCredentials(const WideString& wsUserName,
                                                       const WideString& wsPassword) const
{
    TRACE_FRAME("APT::FUBC");
    auto lock = LockFreshIndex();
    int32_t iPosition = FindIndexed(m_Index.m_UserPasswords, std::u16string_view(wsUserName));
    // Unlike CheckUserPassword, this ignores AllowUnlistedUsers: the caller wants a position, and
    // a missing user has none. A wrong password gives the same -1.
    if (iPosition < 0)
        return -1;
    const SUserPasswordEntry& entry = UserPasswordTable[static_cast<size_t>(iPosition)];
    return IsPasswordAccepted(wsPassword, entry.Password, entry.PasswordHash) ? iPosition : -1;
}

bool CAccessPermissionTables::GetUserPlainPassword(const WideString& wsUserName, WideString& wsPassword) const
{
    TRACE_FRAME("APT::GUPP");
    auto lock = LockFreshIndex();
    int32_t iPosition = FindIndexed(m_Index.m_UserPasswords, std::u16string_view(wsUserName));
    if (iPosition < 0)
        return false;
    const SUserPasswordEntry& entry = UserPasswordTable[static_cast<size_t>(iPosition)];
    // The text cannot be got back from a hash, so such an entry answers false and leaves
    // wsPassword unchanged, just as a missing user does.
    if (!entry.PasswordHash.empty())
        return false;
    wsPassword = entry.Password;
    return true;
}

bool CAccessPermissionTables::HasHashedUserPasswords() const
{
    TRACE_FRAME("APT::HHUP");
    auto lock = LockFreshIndex();
    return m_Index.m_iHashedUserPasswords > 0;
}

// ---- Counts and sizes ------------------------------------------------------

int32_t CAccessPermissionTables::GetUserPasswordEntriesCount() const
{
    return CountOf(UserPasswordTable);
}

int32_t CAccessPermissionTables::GetDevicePasswordEntriesCount() const
{
    return CountOf(DevicePasswordTable);
}

int32_t CAccessPermissionTables::GetDefaultDeviceAccessEntriesCount() const
{
    return CountOf(DefaultDeviceAccessPermissionsTable);
}

int32_t CAccessPermissionTables::GetDefaultUserAccessEntriesCount() const
{
    return CountOf(DefaultUserAccessPermissionsTable);
}

int32_t CAccessPermissionTables::GetUserDeviceAccessEntriesCount() const
{
    return CountOf(UserDeviceAccessPermissionsTable);
}

bool CAccessPermissionTables::ResizeUserPasswordEntries(int32_t iSize)
{
    TRACE_FRAME("APT::RUPE");
    TRACE_WATCH(iSize);
    return ResizeLocked(UserPasswordTable, iSize);
}

bool CAccessPermissionTables::ResizeDevicePasswordEntries(int32_t iSize)
{
    TRACE_FRAME("APT::RDPE");
    TRACE_WATCH(iSize);
    return ResizeLocked(DevicePasswordTable, iSize);
}

bool CAccessPermissionTables::ResizeDefaultDeviceAccessEntries(int32_t iSize)
{
    TRACE_FRAME("APT::RDDAE");
    TRACE_WATCH(iSize);
    return ResizeLocked(DefaultDeviceAccessPermissionsTable, iSize);
}

bool CAccessPermissionTables::ResizeDefaultUserAccessEntries(int32_t iSize)
{
    TRACE_FRAME("APT::RDUAE");
    TRACE_WATCH(iSize);
    return ResizeLocked(DefaultUserAccessPermissionsTable, iSize);
}

bool CAccessPermissionTables::ResizeUserDeviceAccessEntries(int32_t iSize)
{
    TRACE_FRAME("APT::RUDAE");
    TRACE_WATCH(iSize);
    return ResizeLocked(UserDeviceAccessPermissionsTable, iSize);
}

// ---- User passwords --------------------------------------------------------

bool CAccessPermissionTables::GetUserPasswordEntryName(int32_t iIndex, WideString& wsUserName) const
{
    std::shared_lock lock(m_Lock);
    if (!IsListIndex(UserPasswordTable, iIndex))
        return false;
    wsUserName = UserPasswordTable[static_cast<size_t>(iIndex)].UserName;
    return true;
}

bool CAccessPermissionTables::SetUserPasswordEntry(int32_t iIndex, const WideString& wsUserName,
                                                   const WideString& wsPassword, bool bStoreAsText)
{
    TRACE_FRAME("APT::SUPE");
    TRACE_WATCH(iIndex);
    TRACE_WATCH(bStoreAsText);
    WideString wsHash;
    // The digest is made before the lock is taken, so other threads do not wait for it. It is
    // wasted work if the position turns out to be invalid.
    if (!bStoreAsText)
        Md5HexDigestOfText(wsPassword, MD5_UPPER_CASE, wsHash);
    std::unique_lock lock(m_Lock);
    if (!IsListIndex(UserPasswordTable, iIndex))
        return false;
    SUserPasswordEntry& entry = UserPasswordTable[static_cast<size_t>(iIndex)];
    entry.UserName = wsUserName;
    // An entry keeps either the text or the hash. Clearing the other matters because a hash left
    // behind would win over the new text in IsPasswordAccepted.
    entry.Password = bStoreAsText ? wsPassword : WideString();
    entry.PasswordHash = std::move(wsHash);
    MarkEdited();
    return true;
}

int32_t CAccessPermissionTables::FindUserPasswordEntry(const WideString& wsUserName) const
{
    // The lock ends with this call, so the position may be out of date by the time the caller uses
    // it. For adding a user, AddUserPasswordIfMissing does the search and the append in one step.
    auto lock = LockFreshIndex();
    return FindIndexed(m_Index.m_UserPasswords, std::u16string_view(wsUserName));
}

bool CAccessPermissionTables::RemoveUserPasswordEntry(int32_t iIndex)
{
    TRACE_FRAME("APT::RMUPE");
    TRACE_WATCH(iIndex);
    return RemoveLocked(UserPasswordTable, iIndex);
}

// ---- Whole changes -----------------------------------------------------------

bool CAccessPermissionTables::AddUserPasswordIfMissing(const WideString& wsUserName, const WideString& wsPassword)
{
    TRACE_FRAME("APT::AUPIM");
    WideString wsHash;
    Md5HexDigestOfText(wsPassword, MD5_UPPER_CASE, wsHash);
    std::unique_lock lock(m_Lock);
    // Searched directly, because LockFreshIndex would lock the mutex this thread already holds. As
    // the lock spans the search and the append, two callers adding the same name leave one entry.
    for (const SUserPasswordEntry& entry : UserPasswordTable)
        if (entry.UserName == wsUserName)
            return false;
    // Position is not kept sorted: a new entry goes last, so existing positions stay valid.
    UserPasswordTable.push_back({wsUserName, WideString(), std::move(wsHash)});
    MarkEdited();
    return true;
}

bool CAccessPermissionTables::AddDevicePasswordIfMissing(int32_t iDeviceID, const WideString& wsPassword)
{
    TRACE_FRAME("APT::ADPIM");
    TRACE_WATCH(iDeviceID);
    WideString wsHash;
    Md5HexDigestOfText(wsPassword, MD5_UPPER_CASE, wsHash);
    std::unique_lock lock(m_Lock);
    // An existing device keeps its password; the new one is dropped and the caller gets false.
    for (const SDevicePasswordEntry& entry : DevicePasswordTable)
        if (entry.DeviceID == iDeviceID)
            return false;
    DevicePasswordTable.push_back({iDeviceID, WideString(), std::move(wsHash)});
    MarkEdited();
    return true;
}

bool CAccessPermissionTables::RaiseUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID, int32_t iLevel)
{
    TRACE_FRAME("APT::RUDA");
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iLevel);
    std::unique_lock lock(m_Lock);
    // Looks at the pair's own entry, not at the level the defaults would give; without an entry,
    // one is added at iLevel. From a stored 3, raising to 5 stores 5 and returns true, and raising
    // to 4 after that changes nothing and returns false.
    SUserDeviceAccessEntry* pEntry = FindUserDeviceEntry(UserDeviceAccessPermissionsTable, wsUserName, iDeviceID);
    if (!pEntry)
        UserDeviceAccessPermissionsTable.push_back({wsUserName, iDeviceID, iLevel});
    else if (pEntry->DeviceAccessLevel >= iLevel)
        return false;
    else
        pEntry->DeviceAccessLevel = iLevel;
    // Reached only when an entry was added or raised, so a call without effect causes no rebuild.
    MarkEdited();
    return true;
}

bool CAccessPermissionTables::LowerUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID, int32_t iLevel)
{
    TRACE_FRAME("APT::LUDA");
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iLevel);
    std::unique_lock lock(m_Lock);
    SUserDeviceAccessEntry* pEntry = FindUserDeviceEntry(UserDeviceAccessPermissionsTable, wsUserName, iDeviceID);
    // Nothing is added for a pair without an entry, even if a default grants more than iLevel.
    // From a stored 6, lowering to 3 stores 3; asking for 3 again returns false.
    if (!pEntry || pEntry->DeviceAccessLevel <= iLevel)
        return false;
    pEntry->DeviceAccessLevel = iLevel;
    MarkEdited();
    return true;
}

bool CAccessPermissionTables::RemoveUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID)
{
    TRACE_FRAME("APT::RMUDA");
    TRACE_WATCH(iDeviceID);
    std::unique_lock lock(m_Lock);
    for (auto it = UserDeviceAccessPermissionsTable.begin(); it != UserDeviceAccessPermissionsTable.end(); ++it)
    {
        if (it->UserName == wsUserName && it->DeviceID == iDeviceID)
        {
            // The erase makes the iterator invalid, so the loop is left at once. Just the first
            // match goes; a second entry for the same pair would then be the one that counts.
            UserDeviceAccessPermissionsTable.erase(it);
            MarkEdited();
            return true;
        }
    }
    return false;
}

// ---- Device passwords ------------------------------------------------------

bool CAccessPermissionTables::GetDevicePasswordEntryDeviceID(int32_t iIndex, int32_t& iDeviceID) const
{
    std::shared_lock lock(m_Lock);
    if (!IsListIndex(DevicePasswordTable, iIndex))
        return false;
    iDeviceID = DevicePasswordTable[static_cast<size_t>(iIndex)].DeviceID;
    return true;
}

bool CAccessPermissionTables::SetDevicePasswordEntry(int32_t iIndex, int32_t iDeviceID, const WideString& wsPassword)
{
    TRACE_FRAME("APT::SDPE");
    TRACE_WATCH(iIndex);
    TRACE_WATCH(iDeviceID);
    WideString wsHash;
    Md5HexDigestOfText(wsPassword, MD5_UPPER_CASE, wsHash);
    std::unique_lock lock(m_Lock);
    if (!IsListIndex(DevicePasswordTable, iIndex))
        return false;
    SDevicePasswordEntry& entry = DevicePasswordTable[static_cast<size_t>(iIndex)];
    entry.DeviceID = iDeviceID;
    // Device passwords set here are kept as hashes only; an earlier text is cleared from the
    // entry.
    entry.Password.clear();
    entry.PasswordHash = std::move(wsHash);
    MarkEdited();
    return true;
}

int32_t CAccessPermissionTables::FindDevicePasswordEntry(int32_t iDeviceID) const
{
    auto lock = LockFreshIndex();
    return FindIndexed(m_Index.m_DevicePasswords, iDeviceID);
}

bool CAccessPermissionTables::RemoveDevicePasswordEntry(int32_t iIndex)
{
    TRACE_FRAME("APT::RMDPE");
    TRACE_WATCH(iIndex);
    return RemoveLocked(DevicePasswordTable, iIndex);
}

// ---- Default device levels -------------------------------------------------

bool CAccessPermissionTables::GetDefaultDeviceAccessEntry(int32_t iIndex, int32_t& iDeviceID, int32_t& iLevel) const
{
    std::shared_lock lock(m_Lock);
    if (!IsListIndex(DefaultDeviceAccessPermissionsTable, iIndex))
        return false;
    // The id and the level are read under one lock, so they belong to the same entry; on failure
    // both outputs stay as they were.
    const SDefaultDeviceAccessEntry& entry = DefaultDeviceAccessPermissionsTable[static_cast<size_t>(iIndex)];
    iDeviceID = entry.DeviceID;
    iLevel = entry.DeviceAccessLevel;
    return true;
}

bool CAccessPermissionTables::SetDefaultDeviceAccessEntry(int32_t iIndex, int32_t iDeviceID, int32_t iLevel)
{
    TRACE_FRAME("APT::SDDAE");
    TRACE_WATCH(iIndex);
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iLevel);
    std::unique_lock lock(m_Lock);
    if (!IsListIndex(DefaultDeviceAccessPermissionsTable, iIndex))
        return false;
    // Replaces the whole entry, id included. Another entry with the same id is not looked for, and
    // the one nearer the start is the one that checks use.
    DefaultDeviceAccessPermissionsTable[static_cast<size_t>(iIndex)] = {iDeviceID, iLevel};
    MarkEdited();
    return true;
}

bool CAccessPermissionTables::RemoveDefaultDeviceAccessEntry(int32_t iIndex)
{
    TRACE_FRAME("APT::RMDDAE");
    TRACE_WATCH(iIndex);
    return RemoveLocked(DefaultDeviceAccessPermissionsTable, iIndex);
}

// ---- Default user levels ---------------------------------------------------

bool CAccessPermissionTables::GetDefaultUserAccessEntry(int32_t iIndex, WideString& wsUserName, int32_t& iLevel) const
{
    std::shared_lock lock(m_Lock);
    if (!IsListIndex(DefaultUserAccessPermissionsTable, iIndex))
        return false;
    const SDefaultUserAccessEntry& entry = DefaultUserAccessPermissionsTable[static_cast<size_t>(iIndex)];
    wsUserName = entry.UserName;
    iLevel = entry.DeviceAccessLevel;
    return true;
}

bool CAccessPermissionTables::SetDefaultUserAccessEntry(int32_t iIndex, const WideString& wsUserName, int32_t iLevel)
{
    TRACE_FRAME("APT::SDUAE");
    TRACE_WATCH(iIndex);
    TRACE_WATCH(iLevel);
    std::unique_lock lock(m_Lock);
    if (!IsListIndex(DefaultUserAccessPermissionsTable, iIndex))
        return false;
    // The name is part of the lookup key, so the index has to be marked stale here even if the
    // level stays the same.
    DefaultUserAccessPermissionsTable[static_cast<size_t>(iIndex)] = {wsUserName, iLevel};
    MarkEdited();
    return true;
}

bool CAccessPermissionTables::RemoveDefaultUserAccessEntry(int32_t iIndex)
{
    TRACE_FRAME("APT::RMDUAE");
    TRACE_WATCH(iIndex);
    return RemoveLocked(DefaultUserAccessPermissionsTable, iIndex);
}

// ---- User-device levels ----------------------------------------------------

bool CAccessPermissionTables::GetUserDeviceAccessEntry(int32_t iIndex, WideString& wsUserName, int32_t& iDeviceID,
                                                       int32_t& iLevel) const
{
    // Reads the table by position and needs no index, so a plain shared lock is enough.
    std::shared_lock lock(m_Lock);
    if (!IsListIndex(UserDeviceAccessPermissionsTable, iIndex))
        return false;
    const SUserDeviceAccessEntry& entry = UserDeviceAccessPermissionsTable[static_cast<size_t>(iIndex)];
    wsUserName = entry.UserName;
    iDeviceID = entry.DeviceID;
    iLevel = entry.DeviceAccessLevel;
    return true;
}

bool CAccessPermissionTables::SetUserDeviceAccessEntry(int32_t iIndex, const WideString& wsUserName,
                                                       int32_t iDeviceID, int32_t iLevel)
{
    TRACE_FRAME("APT::SUDAE");
    TRACE_WATCH(iIndex);
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iLevel);
    std::unique_lock lock(m_Lock);
    if (!IsListIndex(UserDeviceAccessPermissionsTable, iIndex))
        return false;
    // Sets the level outright, up or down, where RaiseUserDeviceAccess and LowerUserDeviceAccess
    // move it in one direction only.
    UserDeviceAccessPermissionsTable[static_cast<size_t>(iIndex)] = {wsUserName, iDeviceID, iLevel};
    MarkEdited();
    return true;
}

int32_t CAccessPermissionTables::FindUserDeviceAccessEntry(const WideString& wsUserName, int32_t iDeviceID) const
{
    auto lock = LockFreshIndex();
    // Gives -1 when the pair has no entry of its own, even though GetUserDeviceAccessLevel would
    // still find a level among the defaults.
    return FindIndexed(m_Index.m_UserDeviceEntries, SUserDeviceKey{wsUserName, iDeviceID});
}

bool CAccessPermissionTables::RemoveUserDeviceAccessEntry(int32_t iIndex)
{
    TRACE_FRAME("APT::RMUDAE");
    TRACE_WATCH(iIndex);
    return RemoveLocked(UserDeviceAccessPermissionsTable, iIndex);
}

// ---- Copies ----------------------------------------------------------------

std::vector<SUserPasswordEntry> CAccessPermissionTables::CopyUserPasswordTable() const
{
    // The copy carries stored passwords and hashes as they are, so its holder has to treat it with
    // the same care as the table.
    return CopyOf(UserPasswordTable);
}

std::vector<SDevicePasswordEntry> CAccessPermissionTables::CopyDevicePasswordTable() const
{
    return CopyOf(DevicePasswordTable);
}

std::vector<SDefaultDeviceAccessEntry> CAccessPermissionTables::CopyDefaultDeviceAccessPermissionsTable() const
{
    return CopyOf(DefaultDeviceAccessPermissionsTable);
}

std::vector<SDefaultUserAccessEntry> CAccessPermissionTables::CopyDefaultUserAccessPermissionsTable() const
{
    return CopyOf(DefaultUserAccessPermissionsTable);
}

std::vector<SUserDeviceAccessEntry> CAccessPermissionTables::CopyUserDeviceAccessPermissionsTable() const
{
    // Keeps the table's order, so a position in the copy matches the table until the next edit
    // that moves entries.
    return CopyOf(UserDeviceAccessPermissionsTable);
}
