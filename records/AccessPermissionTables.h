#pragma once
// Who may do what: the passwords of users and devices and the access level a
// user holds on a device. One instance lives with the messaging core; every
// login and every check of a viewer's rights asks it.
//
// Tables keep insertion order and nothing enforces unique keys: every lookup
// answers with the first match in table order. User names compare exactly
// (case-sensitive), device ids as integers. Stored hashes are the upper-case
// MD5 hex of the password's UTF-8 bytes; an entry with a hash ignores its text
// password. Secrets are compared in constant time.
//
// Checks come from every polling thread while administration requests edit:
// the tables carry a reader-writer lock; checks share it, edits take it
// alone. Lookups answer from indexes that give exactly the first-match
// results of a scan; an edit marks them stale and the next check rebuilds
// them once.

#include "foundation/WideText.h"
#include "documents/XMLDocument.h"
#include "records/AccessLevels.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

// The level of an entry that names none (read without a known level name, or
// added by a resize and not yet set): below every level, so it grants nothing,
// and written without a level, so it reads back the same.
constexpr int32_t ACCESS_LEVEL_NONE = -1;

struct SUserPasswordEntry
{
    WideString UserName;
    WideString Password;
    WideString PasswordHash;
};

struct SDevicePasswordEntry
{
    int32_t DeviceID = 0;
    WideString Password;
    WideString PasswordHash;
};

struct SDefaultDeviceAccessEntry
{
    int32_t DeviceID = 0;
    int32_t DeviceAccessLevel = ACCESS_LEVEL_NONE;
};

struct SDefaultUserAccessEntry
{
    WideString UserName;
    int32_t DeviceAccessLevel = ACCESS_LEVEL_NONE;
};

struct SUserDeviceAccessEntry
{
    WideString UserName;
    int32_t DeviceID = 0;
    int32_t DeviceAccessLevel = ACCESS_LEVEL_NONE;
};

class CAccessPermissionTables
{
public:
    CAccessPermissionTables() = default;
    CAccessPermissionTables(const CAccessPermissionTables& other);
    CAccessPermissionTables& operator=(const CAccessPermissionTables& other);
    ~CAccessPermissionTables() = default;

    // ---- Checks ----
    static bool IsAccessLevelSufficient(int32_t iGranted, int32_t iRequired) { return iGranted >= iRequired; }
    // The first default entry of the device, else DefaultDeviceAccessLevel.
    int32_t GetDefaultDeviceAccessLevel(int32_t iDeviceID) const;
    // A viewer that has not identified itself.
    bool IsUnlistedUserAllowed(int32_t iDeviceID, int32_t iRequiredLevel) const;
    int32_t GetDefaultUserAccessLevel(const WideString& wsUserName) const;
    // First rule that applies: the user-device entry, the device's default,
    // the user's default, DefaultDeviceAccessLevel.
    int32_t GetUserDeviceAccessLevel(const WideString& wsUserName, int32_t iDeviceID) const;
    bool HasUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID, int32_t iRequiredLevel) const;
    // An unlisted user or device is governed by its Allow flag.
    bool CheckUserPassword(const WideString& wsUserName, const WideString& wsPassword) const;
    bool CheckDevicePassword(int32_t iDeviceID, const WideString& wsPassword) const;
    // The index of the first entry of the name when it accepts the password,
    // else -1 (the Allow flag plays no part).
    int32_t FindUserByCredentials(const WideString& wsUserName, const WideString& wsPassword) const;
    // The stored text password of the name's first entry; false when the name
    // is unlisted or only a hash is stored.
    bool GetUserPlainPassword(const WideString& wsUserName, WideString& wsPassword) const;
    bool HasHashedUserPasswords() const;

    // ---- Edits and lookups by index (false for an index outside the table) ----
    int32_t GetUserPasswordEntriesCount() const;
    int32_t GetDevicePasswordEntriesCount() const;
    int32_t GetDefaultDeviceAccessEntriesCount() const;
    int32_t GetDefaultUserAccessEntriesCount() const;
    int32_t GetUserDeviceAccessEntriesCount() const;
    // New entries have empty texts, device id 0 and ACCESS_LEVEL_NONE.
    bool ResizeUserPasswordEntries(int32_t iSize);
    bool ResizeDevicePasswordEntries(int32_t iSize);
    bool ResizeDefaultDeviceAccessEntries(int32_t iSize);
    bool ResizeDefaultUserAccessEntries(int32_t iSize);
    bool ResizeUserDeviceAccessEntries(int32_t iSize);

    bool GetUserPasswordEntryName(int32_t iIndex, WideString& wsUserName) const;
    // With bStoreAsText the password is kept as text (and the hash emptied),
    // otherwise only its hash is kept.
    bool SetUserPasswordEntry(int32_t iIndex, const WideString& wsUserName, const WideString& wsPassword,
                              bool bStoreAsText);
    int32_t FindUserPasswordEntry(const WideString& wsUserName) const;
    bool RemoveUserPasswordEntry(int32_t iIndex);

    bool GetDevicePasswordEntryDeviceID(int32_t iIndex, int32_t& iDeviceID) const;
    // Device passwords set here are always stored hashed.
    bool SetDevicePasswordEntry(int32_t iIndex, int32_t iDeviceID, const WideString& wsPassword);
    int32_t FindDevicePasswordEntry(int32_t iDeviceID) const;
    bool RemoveDevicePasswordEntry(int32_t iIndex);

    bool GetDefaultDeviceAccessEntry(int32_t iIndex, int32_t& iDeviceID, int32_t& iLevel) const;
    bool SetDefaultDeviceAccessEntry(int32_t iIndex, int32_t iDeviceID, int32_t iLevel);
    bool RemoveDefaultDeviceAccessEntry(int32_t iIndex);

    bool GetDefaultUserAccessEntry(int32_t iIndex, WideString& wsUserName, int32_t& iLevel) const;
    bool SetDefaultUserAccessEntry(int32_t iIndex, const WideString& wsUserName, int32_t iLevel);
    bool RemoveDefaultUserAccessEntry(int32_t iIndex);

    bool GetUserDeviceAccessEntry(int32_t iIndex, WideString& wsUserName, int32_t& iDeviceID, int32_t& iLevel) const;
    bool SetUserDeviceAccessEntry(int32_t iIndex, const WideString& wsUserName, int32_t iDeviceID, int32_t iLevel);
    int32_t FindUserDeviceAccessEntry(const WideString& wsUserName, int32_t iDeviceID) const;
    bool RemoveUserDeviceAccessEntry(int32_t iIndex);

    // ---- Changes made whole under one hold of the lock ----
    // (An entry added by a resize and set afterwards would stand empty for a
    // moment: user "" with the empty password, or device 0.)
    // Appends an entry with the password's hash when the name or device has
    // none; true when one was added.
    bool AddUserPasswordIfMissing(const WideString& wsUserName, const WideString& wsPassword);
    bool AddDevicePasswordIfMissing(int32_t iDeviceID, const WideString& wsPassword);
    // The user's first entry for the device: appended at the level when
    // missing, raised to it when below. True when the table changed.
    bool RaiseUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID, int32_t iLevel);
    // The user's first entry for the device lowered to the level when above
    // it. True when it changed.
    bool LowerUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID, int32_t iLevel);
    // Removes the user's first entry for the device; true when there was one.
    bool RemoveUserDeviceAccess(const WideString& wsUserName, int32_t iDeviceID);

    // Copies of whole tables, taken under the lock.
    std::vector<SUserPasswordEntry> CopyUserPasswordTable() const;
    std::vector<SDevicePasswordEntry> CopyDevicePasswordTable() const;
    std::vector<SDefaultDeviceAccessEntry> CopyDefaultDeviceAccessPermissionsTable() const;
    std::vector<SDefaultUserAccessEntry> CopyDefaultUserAccessPermissionsTable() const;
    std::vector<SUserDeviceAccessEntry> CopyUserDeviceAccessPermissionsTable() const;

    // ---- XML ("kzt:AccessPermissionTables") ----
    // Appends a new "kzt:AccessPermissionTables" to the parent and writes into it.
    void ToXML(CXMLElement parent) const;
    // Replaces all five tables; the level and the Allow flags change only when
    // their elements are present and valid.
    void FromXML(CXMLElement element);
    void Sync(CXMLElement element, bool bWrite);

    // The search of the administration pages: the indexes of the entries of
    // each table that match the text (a user name holding it as a whole word,
    // a level named by it, a device in the set derived from it).
    void FindEntries(const WideString& wsSearchText, const std::set<int32_t>& deviceIDs,
                     std::set<int32_t>& userPasswordEntries, std::set<int32_t>& devicePasswordEntries,
                     std::set<int32_t>& defaultDeviceAccessEntries, std::set<int32_t>& defaultUserAccessEntries,
                     std::set<int32_t>& userDeviceAccessEntries) const;

    // Read and set directly by the owner and the administration pages.
    std::atomic<int32_t> DefaultDeviceAccessLevel{dalAdministrative};
    std::atomic<bool> AllowUnlistedDevices{true};
    std::atomic<bool> AllowUnlistedUsers{true};

private:
    struct SUserDeviceKey
    {
        std::u16string_view m_wsvUserName;
        int32_t m_iDeviceID;
        bool operator==(const SUserDeviceKey& other) const = default;
    };
    struct SUserDeviceKeyHash
    {
        size_t operator()(const SUserDeviceKey& key) const noexcept
        {
            size_t uiHash = std::hash<std::u16string_view>()(key.m_wsvUserName);
            return uiHash ^ (static_cast<size_t>(static_cast<uint32_t>(key.m_iDeviceID)) * 0x9E3779B97F4A7C15ull);
        }
    };
    // First-match positions, keyed by views into the tables' own strings; valid
    // while m_bIndexStale is false (every edit sets it).
    struct SIndex
    {
        std::unordered_map<std::u16string_view, int32_t> m_UserPasswords;
        std::unordered_map<int32_t, int32_t> m_DevicePasswords;
        std::unordered_map<int32_t, int32_t> m_DefaultDeviceLevels;
        std::unordered_map<std::u16string_view, int32_t> m_DefaultUserLevels;
        std::unordered_map<SUserDeviceKey, int32_t, SUserDeviceKeyHash> m_UserDeviceEntries;
        int32_t m_iHashedUserPasswords = 0;
    };

    // Whole-table operations under the lock; edits mark the indexes stale.
    template <typename T>
    int32_t CountOf(const std::vector<T>& table) const;
    template <typename T>
    bool ResizeLocked(std::vector<T>& table, int32_t iSize);
    template <typename T>
    bool RemoveLocked(std::vector<T>& table, int32_t iIndex);
    template <typename T>
    std::vector<T> CopyOf(const std::vector<T>& table) const;

    // Takes the lock shared with the index fresh; the guard is returned held.
    std::shared_lock<std::shared_mutex> LockFreshIndex() const;
    void RebuildIndex() const;
    void MarkEdited() { m_bIndexStale = true; }
    void SyncLocked(CXMLElement element, bool bWrite);

    // Callers hold the lock.
    int32_t DefaultDeviceLevelLocked(int32_t iDeviceID) const;
    int32_t DefaultUserLevelLocked(const WideString& wsUserName) const;
    static bool IsPasswordAccepted(const WideString& wsPassword, const WideString& wsStoredPassword,
                                   const WideString& wsStoredHash);

    mutable std::shared_mutex m_Lock;
    mutable SIndex m_Index;
    mutable bool m_bIndexStale = true;

    std::vector<SUserPasswordEntry> UserPasswordTable;
    std::vector<SDevicePasswordEntry> DevicePasswordTable;
    std::vector<SDefaultDeviceAccessEntry> DefaultDeviceAccessPermissionsTable;
    std::vector<SDefaultUserAccessEntry> DefaultUserAccessPermissionsTable;
    std::vector<SUserDeviceAccessEntry> UserDeviceAccessPermissionsTable;
};
