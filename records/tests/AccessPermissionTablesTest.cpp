/*
 * Checks the tables that decide whether a user or device may log in and which level a user has on
 * a device. The Add helpers each grow one table by one entry and fill it, so the order of calls is
 * the order of entries, on which the rule for duplicates rests. Single rules are tried on small
 * tables, the stored form on exact XML texts, and all of it together against a model that scans
 * plain vectors under random edits. Further tests run checks beside edits on other threads and go
 * through the grant and revoke calls. ReadTables and TablesText carry the tables through XML where
 * a round trip is needed.
 */
#include "records/AccessPermissionTables.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

using namespace records_test;

namespace
{
// Given for the kzt prefix when a test makes a root element itself.
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// The count before the resize is the index of the new last entry, 0 in an empty table. bText true
// keeps the password readable, false keeps just its hash. A failing ASSERT leaves this helper but
// not the test that called it.
void AddUserPassword(CAccessPermissionTables& tables, const WideString& wsName, const WideString& wsPassword,
                     bool bText)
{
    int32_t iIndex = tables.GetUserPasswordEntriesCount();
    ASSERT_TRUE(tables.ResizeUserPasswordEntries(iIndex + 1));
    ASSERT_TRUE(tables.SetUserPasswordEntry(iIndex, wsName, wsPassword, bText));
}

// Has no flag for the kind of storage, because a device password set this way is stored as a hash.
void AddDevicePassword(CAccessPermissionTables& tables, int32_t iDeviceID, const WideString& wsPassword)
{
    int32_t iIndex = tables.GetDevicePasswordEntriesCount();
    ASSERT_TRUE(tables.ResizeDevicePasswordEntries(iIndex + 1));
    ASSERT_TRUE(tables.SetDevicePasswordEntry(iIndex, iDeviceID, wsPassword));
}

// The level is stored as given, even one without a name; the XML test uses 12.
void AddDefaultDevice(CAccessPermissionTables& tables, int32_t iDeviceID, int32_t iLevel)
{
    int32_t iIndex = tables.GetDefaultDeviceAccessEntriesCount();
    ASSERT_TRUE(tables.ResizeDefaultDeviceAccessEntries(iIndex + 1));
    ASSERT_TRUE(tables.SetDefaultDeviceAccessEntry(iIndex, iDeviceID, iLevel));
}

void AddDefaultUser(CAccessPermissionTables& tables, const WideString& wsName, int32_t iLevel)
{
    int32_t iIndex = tables.GetDefaultUserAccessEntriesCount();
    ASSERT_TRUE(tables.ResizeDefaultUserAccessEntries(iIndex + 1));
    ASSERT_TRUE(tables.SetDefaultUserAccessEntry(iIndex, wsName, iLevel));
}

// Does not look for an earlier entry with the same name and device, so a test can make duplicates
// on purpose.
void AddUserDevice(CAccessPermissionTables& tables, const WideString& wsName, int32_t iDeviceID, int32_t iLevel)
{
    int32_t iIndex = tables.GetUserDeviceAccessEntriesCount();
    ASSERT_TRUE(tables.ResizeUserDeviceAccessEntries(iIndex + 1));
    ASSERT_TRUE(tables.SetUserDeviceAccessEntry(iIndex, wsName, iDeviceID, iLevel));
}

std::string TablesText(const CAccessPermissionTables& tables)
{
    return WrittenText([&](CXMLElement root) { tables.ToXML(root); });
}

// Replaces what the tables held. The document ends with this call, so the tables have to take over
// what they need while reading.
void ReadTables(CAccessPermissionTables& tables, const std::string& sInner)
{
    CXMLDocument document;
    tables.FromXML(ParseRecord(document, sInner));
}

// What a default record writes: the three globals, then the five tables, with empty tables as
// empty elements.
const std::string FRESH_TEXT =
    "<kzt:AccessPermissionTables><kzt:DefaultDeviceAccessLevel>Administrative</kzt:DefaultDeviceAccessLevel>"
    "<kzt:AllowUnlistedDevices>True</kzt:AllowUnlistedDevices><kzt:AllowUnlistedUsers>True</kzt:AllowUnlistedUsers>"
    "<kzt:UserPasswordTable/><kzt:DevicePasswordTable/><kzt:DefaultDeviceAccessPermissionsTable/>"
    "<kzt:DefaultUserAccessPermissionsTable/><kzt:UserDeviceAccessPermissionsTable/></kzt:AccessPermissionTables>";
}

// A record nobody has set up refuses nothing: unknown names, odd device ids such as 0 and -3 and
// all passwords pass, at the Administrative level.
TEST(AccessPermissionTables, FreshRecordLetsEverybodyIn)
{
    CAccessPermissionTables tables;
    for (const char16_t* wszUser : {u"", u"anyone", u"root"})
    {
        EXPECT_TRUE(tables.CheckUserPassword(wszUser, u"whatever"));
        for (int32_t iDevice : {0, 7, -3, INT32_MAX})
        {
            EXPECT_EQ(tables.GetUserDeviceAccessLevel(wszUser, iDevice), dalAdministrative);
            EXPECT_TRUE(tables.HasUserDeviceAccess(wszUser, iDevice, dalAdministrative));
        }
    }
    for (int32_t iDevice : {0, 7, -3})
    {
        EXPECT_TRUE(tables.CheckDevicePassword(iDevice, u""));
        EXPECT_TRUE(tables.CheckDevicePassword(iDevice, u"x"));
        EXPECT_TRUE(tables.IsUnlistedUserAllowed(iDevice, dalAdministrative));
    }
    // Being let in is not being found: without an entry there is no index to return.
    EXPECT_EQ(tables.FindUserByCredentials(u"anyone", u"x"), -1);
    EXPECT_FALSE(tables.HasHashedUserPasswords());
    // Sufficient means at least as high: 5 meets 5, 4 does not meet 5, and 0 meets -1.
    EXPECT_TRUE(CAccessPermissionTables::IsAccessLevelSufficient(5, 5));
    EXPECT_FALSE(CAccessPermissionTables::IsAccessLevelSufficient(4, 5));
    EXPECT_TRUE(CAccessPermissionTables::IsAccessLevelSufficient(0, -1));
}

// With both switches off, a name or device without an entry is refused whatever it offers, while
// listed ones are still judged by their password. Device 6 is refused even with the password of
// device 5.
TEST(AccessPermissionTables, UnlistedUsersAndDevicesOff)
{
    CAccessPermissionTables tables;
    AddUserPassword(tables, u"ann", u"pw", true);
    AddDevicePassword(tables, 5, u"dev");
    tables.AllowUnlistedUsers = false;
    tables.AllowUnlistedDevices = false;
    EXPECT_FALSE(tables.CheckUserPassword(u"bob", u""));
    EXPECT_TRUE(tables.CheckUserPassword(u"ann", u"pw"));
    EXPECT_FALSE(tables.CheckUserPassword(u"ann", u"PW"));
    EXPECT_FALSE(tables.CheckDevicePassword(6, u"dev"));
    EXPECT_TRUE(tables.CheckDevicePassword(5, u"dev"));
    // The switch decides before the level counts: -1 would be met by level 0 and still gives
    // false.
    for (int32_t iLevel : {-1, 0, 1, 8})
        EXPECT_FALSE(tables.IsUnlistedUserAllowed(1, iLevel));
}

// The level comes from the first source that has an entry: user and device together, then the
// device's default, then the user's default, then the global default. Ann on 7 gets Searchable
// from the pair, ann on 9 her own default, and bob on 7 the default of the device.
TEST(AccessPermissionTables, EffectiveLevelRules)
{
    CAccessPermissionTables tables;
    AddUserDevice(tables, u"ann", 7, dalSearchable);
    AddDefaultDevice(tables, 7, dalActive);
    AddDefaultUser(tables, u"ann", dalAdministrative);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"ann", 7), dalSearchable);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"ann", 9), dalAdministrative);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"bob", 7), dalActive);
    // Names are compared with their case, so Ann has no entry of her own and gets the default of
    // device 7.
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"Ann", 7), dalActive);
    tables.DefaultDeviceAccessLevel = dalAware;
    // The global default is a plain member and takes effect at once. Bob on 9 has no entry of any
    // kind, so he shows it.
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"bob", 9), dalAware);
    EXPECT_EQ(tables.GetDefaultDeviceAccessLevel(9), dalAware);
    EXPECT_EQ(tables.GetDefaultDeviceAccessLevel(7), dalActive);
    EXPECT_EQ(tables.GetDefaultUserAccessLevel(u"ann"), dalAdministrative);
    // A user without a default falls back to the same global level as a device without one.
    EXPECT_EQ(tables.GetDefaultUserAccessLevel(u"bob"), dalAware);
    // An unlisted user is measured by the default of the device: Active on 7 is enough for Active
    // and too little for Advanced.
    EXPECT_TRUE(tables.IsUnlistedUserAllowed(7, dalActive));
    EXPECT_FALSE(tables.IsUnlistedUserAllowed(7, dalAdvanced));
    // The empty name is a name like any other.
    AddUserDevice(tables, u"", 9, dalPassive);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"", 9), dalPassive);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"bob", 9), dalAware);
    // Index 1, because this entry was appended after ann's for device 7.
    EXPECT_EQ(tables.FindUserDeviceAccessEntry(u"", 9), 1);
    EXPECT_EQ(tables.FindUserDeviceAccessEntry(u"ann", 9), -1);
}

// A table may hold duplicates. The lowest index decides and the later ones wait behind it: when
// the first password does not match, the second is not tried.
TEST(AccessPermissionTables, FirstEntryCounts)
{
    CAccessPermissionTables tables;
    AddUserPassword(tables, u"ann", u"first", true);
    AddUserPassword(tables, u"ann", u"second", true);
    EXPECT_TRUE(tables.CheckUserPassword(u"ann", u"first"));
    EXPECT_FALSE(tables.CheckUserPassword(u"ann", u"second"));
    EXPECT_EQ(tables.FindUserPasswordEntry(u"ann"), 0);
    EXPECT_EQ(tables.FindUserByCredentials(u"ann", u"first"), 0);
    EXPECT_EQ(tables.FindUserByCredentials(u"ann", u"second"), -1);
    AddUserDevice(tables, u"ann", 1, dalAware);
    AddUserDevice(tables, u"ann", 1, dalAdvanced);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"ann", 1), dalAware);
    // Removing the first makes the second the first.
    EXPECT_TRUE(tables.RemoveUserDeviceAccessEntry(0));
    // The removal moved the Advanced entry from index 1 to 0, and the lookup by name has to follow
    // that shift.
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"ann", 1), dalAdvanced);
    EXPECT_TRUE(tables.RemoveUserPasswordEntry(0));
    EXPECT_TRUE(tables.CheckUserPassword(u"ann", u"second"));
}

// A hashed entry keeps no readable text, so asking for the plain password fails and leaves the
// caller's string alone, while a check hashes what is offered and compares. HasHashedUserPasswords
// has to follow each change of form and each removal.
TEST(AccessPermissionTables, HashedAndTextPasswords)
{
    CAccessPermissionTables tables;
    AddUserPassword(tables, u"ann", u"password", false);
    std::vector<SUserPasswordEntry> entries = tables.CopyUserPasswordTable();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].PasswordHash, u"5F9706BFAF87B74CDA08AE7B830DC6D0");
    EXPECT_TRUE(entries[0].Password.empty());
    WideString wsPlain = u"untouched";
    EXPECT_FALSE(tables.GetUserPlainPassword(u"ann", wsPlain));
    EXPECT_EQ(wsPlain, u"untouched");
    EXPECT_TRUE(tables.CheckUserPassword(u"ann", u"password"));
    EXPECT_FALSE(tables.CheckUserPassword(u"ann", u"Password"));
    EXPECT_TRUE(tables.HasHashedUserPasswords());

    // Characters outside ASCII pin down how text becomes bytes before it is hashed: with another
    // encoding the digest would differ and stored users could no longer log in.
    AddUserPassword(tables, u"bob", u"p\u00e4ssw\u00f6rd \u6f22", false);
    EXPECT_EQ(tables.CopyUserPasswordTable()[1].PasswordHash, u"0BCE61331B6F73BF60466DF8B9CE11F1");
    EXPECT_TRUE(tables.CheckUserPassword(u"bob", u"p\u00e4ssw\u00f6rd \u6f22"));

    // Set as text again: the hash goes, the text is readable.
    ASSERT_TRUE(tables.SetUserPasswordEntry(0, u"ann", u"plain", true));
    EXPECT_TRUE(tables.GetUserPlainPassword(u"ann", wsPlain));
    EXPECT_EQ(wsPlain, u"plain");
    // Bob's hash at index 1 keeps this true after ann went back to text; it turns false once he is
    // removed.
    EXPECT_TRUE(tables.HasHashedUserPasswords());
    EXPECT_TRUE(tables.RemoveUserPasswordEntry(1));
    EXPECT_FALSE(tables.HasHashedUserPasswords());
    EXPECT_FALSE(tables.GetUserPlainPassword(u"carl", wsPlain));

    // A stored lower-case hash never matches; a hash beats the text password.
    ReadTables(tables, "<kzt:AccessPermissionTables><kzt:UserPasswordTable>"
                       "<kzt:UserPasswordEntry kzt:UserName=\"low\" kzt:PasswordHash=\"5f933566e6a228758725650790720349\"/>"
                       "<kzt:UserPasswordEntry kzt:UserName=\"both\" kzt:Password=\"text\" "
                       "kzt:PasswordHash=\"5F9706BFAF87B74CDA08AE7B830DC6D0\"/>"
                       "<kzt:UserPasswordEntry kzt:UserName=\"empty\"/>"
                       "</kzt:UserPasswordTable></kzt:AccessPermissionTables>");
    // What is offered is hashed to upper-case digits and compared with its case, so the lower-case
    // form differs although the value is the same.
    EXPECT_FALSE(tables.CheckUserPassword(u"low", u"password"));
    EXPECT_TRUE(tables.CheckUserPassword(u"both", u"password"));
    EXPECT_FALSE(tables.CheckUserPassword(u"both", u"text"));
    // An entry with neither text nor hash is a listed user whose password is empty, not a user
    // without a check: a single space is already wrong.
    EXPECT_TRUE(tables.CheckUserPassword(u"empty", u""));
    EXPECT_FALSE(tables.CheckUserPassword(u"empty", u" "));
    // The index is the place in the text that was read: low is 0, both is 1.
    EXPECT_EQ(tables.FindUserByCredentials(u"both", u"password"), 1);

    // Device passwords set through the tables are always hashed.
    AddDevicePassword(tables, 12, u"password");
    std::vector<SDevicePasswordEntry> devices = tables.CopyDevicePasswordTable();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].PasswordHash, u"5F9706BFAF87B74CDA08AE7B830DC6D0");
    EXPECT_TRUE(devices[0].Password.empty());
    EXPECT_TRUE(tables.CheckDevicePassword(12, u"password"));
    EXPECT_FALSE(tables.CheckDevicePassword(12, u""));
}

// An index out of range gives false and changes neither the table nor the output variables; this
// is tried at both ends and on empty tables. Removal closes the gap: after a is taken from a, b,
// c, index 0 is b and index 1 is c.
TEST(AccessPermissionTables, IndexOperations)
{
    CAccessPermissionTables tables;
    for (const char16_t* wszName : {u"a", u"b", u"c"})
        AddUserPassword(tables, wszName, u"x", true);
    EXPECT_TRUE(tables.RemoveUserPasswordEntry(0));
    WideString wsName;
    EXPECT_TRUE(tables.GetUserPasswordEntryName(0, wsName));
    EXPECT_EQ(wsName, u"b");
    EXPECT_TRUE(tables.GetUserPasswordEntryName(1, wsName));
    EXPECT_EQ(wsName, u"c");
    EXPECT_FALSE(tables.RemoveUserPasswordEntry(3));
    // Two entries are left, so 2 is the first index past the end.
    EXPECT_FALSE(tables.RemoveUserPasswordEntry(2));
    EXPECT_FALSE(tables.RemoveUserPasswordEntry(-1));
    EXPECT_EQ(tables.GetUserPasswordEntriesCount(), 2);
    EXPECT_FALSE(tables.GetUserPasswordEntryName(2, wsName));
    EXPECT_FALSE(tables.SetUserPasswordEntry(-1, u"z", u"", true));
    EXPECT_FALSE(tables.ResizeUserPasswordEntries(-1));
    EXPECT_EQ(tables.GetUserPasswordEntriesCount(), 2);

    // 77 is a marker: if it is still there after the refused calls, nothing was written to the
    // outputs.
    int32_t iDevice = 77, iLevel = 77;
    EXPECT_FALSE(tables.GetDevicePasswordEntryDeviceID(0, iDevice));
    EXPECT_FALSE(tables.SetDevicePasswordEntry(0, 1, u""));
    EXPECT_FALSE(tables.GetDefaultDeviceAccessEntry(0, iDevice, iLevel));
    EXPECT_FALSE(tables.SetDefaultDeviceAccessEntry(0, 1, 1));
    EXPECT_FALSE(tables.GetDefaultUserAccessEntry(0, wsName, iLevel));
    EXPECT_FALSE(tables.SetDefaultUserAccessEntry(0, u"", 1));
    EXPECT_FALSE(tables.GetUserDeviceAccessEntry(0, wsName, iDevice, iLevel));
    EXPECT_FALSE(tables.SetUserDeviceAccessEntry(0, u"", 1, 1));
    EXPECT_FALSE(tables.RemoveDevicePasswordEntry(0));
    EXPECT_FALSE(tables.RemoveDefaultDeviceAccessEntry(0));
    EXPECT_FALSE(tables.RemoveDefaultUserAccessEntry(0));
    EXPECT_EQ(iDevice, 77);
    EXPECT_EQ(iLevel, 77);

    // New entries have empty texts, id 0 and no level.
    ASSERT_TRUE(tables.ResizeUserDeviceAccessEntries(2));
    EXPECT_TRUE(tables.GetUserDeviceAccessEntry(1, wsName, iDevice, iLevel));
    EXPECT_TRUE(wsName.empty());
    EXPECT_EQ(iDevice, 0);
    EXPECT_EQ(iLevel, ACCESS_LEVEL_NONE);
    EXPECT_TRUE(tables.SetUserDeviceAccessEntry(1, u"u", 4, dalAware));
    EXPECT_EQ(tables.FindUserDeviceAccessEntry(u"u", 4), 1);
    // Shrinking cuts from the end, and the lookup has to forget the entry that stood at index 1.
    EXPECT_TRUE(tables.ResizeUserDeviceAccessEntries(1));
    EXPECT_EQ(tables.FindUserDeviceAccessEntry(u"u", 4), -1);
    AddDevicePassword(tables, 3, u"a");
    AddDevicePassword(tables, 3, u"b");
    EXPECT_EQ(tables.FindDevicePasswordEntry(3), 0);
    EXPECT_TRUE(tables.GetDevicePasswordEntryDeviceID(1, iDevice));
    EXPECT_EQ(iDevice, 3);

    // A copy has entries and lookups of its own, so removing from it leaves the original as it
    // was.
    CAccessPermissionTables copy(tables);
    EXPECT_EQ(TablesText(copy), TablesText(tables));
    copy.RemoveDevicePasswordEntry(0);
    EXPECT_EQ(tables.GetDevicePasswordEntriesCount(), 2);
    // The second entry for device 3 has become the first in the copy, so there b counts and a does
    // not.
    EXPECT_FALSE(copy.CheckDevicePassword(3, u"a"));
    EXPECT_TRUE(tables.CheckDevicePassword(3, u"a"));
}

// Compares the written form to the letter. The attributes come in alphabetical order, an empty
// password is left out (carl has none), and the user device table writes name and id as child
// elements where the other tables use attributes.
TEST(AccessPermissionTables, XMLExactTexts)
{
    CAccessPermissionTables tables;
    EXPECT_EQ(TablesText(tables), FRESH_TEXT);

    AddUserPassword(tables, u"ann", u"pw", true);
    AddUserPassword(tables, u"bob", u"password", false);
    AddUserPassword(tables, u"carl", u"", true);
    AddDevicePassword(tables, -4, u"password");
    AddDefaultDevice(tables, 7, dalActive);
    // 12 has no level name, so the entry is written without a level attribute and the number does
    // not survive the file.
    AddDefaultDevice(tables, 8, 12);
    AddDefaultUser(tables, u"ann", dalLocationAware);
    AddUserDevice(tables, u"ann", 7, dalSearchable);
    tables.DefaultDeviceAccessLevel = dalPassive;
    tables.AllowUnlistedDevices = false;
    std::string sText = TablesText(tables);
    EXPECT_EQ(sText,
              "<kzt:AccessPermissionTables><kzt:DefaultDeviceAccessLevel>Passive</kzt:DefaultDeviceAccessLevel>"
              "<kzt:AllowUnlistedDevices>False</kzt:AllowUnlistedDevices>"
              "<kzt:AllowUnlistedUsers>True</kzt:AllowUnlistedUsers><kzt:UserPasswordTable>"
              "<kzt:UserPasswordEntry kzt:Password=\"pw\" kzt:UserName=\"ann\"/>"
              "<kzt:UserPasswordEntry kzt:PasswordHash=\"5F9706BFAF87B74CDA08AE7B830DC6D0\" kzt:UserName=\"bob\"/>"
              "<kzt:UserPasswordEntry kzt:UserName=\"carl\"/></kzt:UserPasswordTable>"
              "<kzt:DevicePasswordTable><kzt:DevicePasswordEntry kzt:DeviceID=\"-4\" "
              "kzt:PasswordHash=\"5F9706BFAF87B74CDA08AE7B830DC6D0\"/></kzt:DevicePasswordTable>"
              "<kzt:DefaultDeviceAccessPermissionsTable>"
              "<kzt:AccessPermissionEntry kzt:DeviceAccessLevel=\"Active\" kzt:DeviceID=\"7\"/>"
              "<kzt:AccessPermissionEntry kzt:DeviceID=\"8\"/></kzt:DefaultDeviceAccessPermissionsTable>"
              "<kzt:DefaultUserAccessPermissionsTable><kzt:AccessPermissionEntry kzt:DeviceAccessLevel=\"Location Aware\" "
              "kzt:UserName=\"ann\"/></kzt:DefaultUserAccessPermissionsTable>"
              "<kzt:UserDeviceAccessPermissionsTable><kzt:AccessPermissionEntry kzt:DeviceAccessLevel=\"Searchable\">"
              "<kzt:UserName>ann</kzt:UserName><kzt:DeviceID>7</kzt:DeviceID></kzt:AccessPermissionEntry>"
              "</kzt:UserDeviceAccessPermissionsTable></kzt:AccessPermissionTables>");

    // Read back and written again: the same text.
    CAccessPermissionTables read;
    ReadTables(read, sText);
    EXPECT_EQ(TablesText(read), sText);
    // Equal text does not prove that the lookups work after reading, so they are asked as well.
    EXPECT_TRUE(read.CheckUserPassword(u"bob", u"password"));
    EXPECT_EQ(read.GetUserDeviceAccessLevel(u"ann", 7), dalSearchable);

    // A level outside the table leaves the global element out.
    tables.DefaultDeviceAccessLevel = 9;
    // 9 lies one above Administrative and has no name to write.
    EXPECT_EQ(TablesText(tables).find("DefaultDeviceAccessLevel"), std::string::npos);
}

// The element already holds a record when the second Sync writes into it. The entries have to be
// replaced: if they were appended, two users would be read back.
TEST(AccessPermissionTables, WritingTwiceIntoOneElement)
{
    CAccessPermissionTables tables;
    AddUserPassword(tables, u"ann", u"pw", true);
    AddUserDevice(tables, u"ann", 1, dalAware);
    CXMLDocument document;
    CXMLElement element = document.CreateRoot(u"kzt:AccessPermissionTables", NS);
    tables.Sync(element, true);
    tables.Sync(element, true);
    CAccessPermissionTables read;
    read.FromXML(element);
    EXPECT_EQ(read.GetUserPasswordEntriesCount(), 1);
    EXPECT_EQ(read.GetUserDeviceAccessEntriesCount(), 1);
    EXPECT_EQ(TablesText(read), TablesText(tables));
}

// Reading replaces the tables whole, so one that is missing in the text ends up empty, but a
// global that is missing or cannot be read keeps its value. Here "passive" in lower case is no
// level name and Aware stays, "no" is understood as false, and AllowUnlistedUsers is missing and
// stays false.
TEST(AccessPermissionTables, ReadingReplacesTablesAndKeepsInvalidGlobals)
{
    CAccessPermissionTables tables;
    AddUserPassword(tables, u"ann", u"pw", true);
    AddDevicePassword(tables, 1, u"x");
    AddDefaultDevice(tables, 1, 1);
    AddDefaultUser(tables, u"ann", 1);
    AddUserDevice(tables, u"ann", 1, 1);
    tables.DefaultDeviceAccessLevel = dalAware;
    tables.AllowUnlistedUsers = false;
    ReadTables(tables, "<kzt:AccessPermissionTables><kzt:DefaultDeviceAccessLevel>passive</kzt:DefaultDeviceAccessLevel>"
                       "<kzt:AllowUnlistedDevices>no</kzt:AllowUnlistedDevices>"
                       "<kzt:UserPasswordTable><kzt:Other kzt:UserName=\"x\"/><kzt:UserPasswordEntry kzt:UserName=\"z\"/>"
                       "</kzt:UserPasswordTable>"
                       "<kzt:UserDeviceAccessPermissionsTable>"
                       "<kzt:AccessPermissionEntry kzt:UserName=\"attr\" kzt:DeviceID=\"3\" kzt:DeviceAccessLevel=\"Aware\"/>"
                       "<kzt:AccessPermissionEntry kzt:DeviceAccessLevel=\"aware\"><kzt:UserName>u</kzt:UserName>"
                       "<kzt:DeviceID>99999999999</kzt:DeviceID></kzt:AccessPermissionEntry>"
                       "</kzt:UserDeviceAccessPermissionsTable></kzt:AccessPermissionTables>");
    EXPECT_EQ(tables.DefaultDeviceAccessLevel, dalAware);
    EXPECT_FALSE(tables.AllowUnlistedDevices);
    EXPECT_FALSE(tables.AllowUnlistedUsers);
    // The element named Other is passed over, so z is the single entry.
    EXPECT_EQ(tables.GetUserPasswordEntriesCount(), 1);
    EXPECT_EQ(tables.GetDevicePasswordEntriesCount(), 0);
    EXPECT_EQ(tables.GetDefaultDeviceAccessEntriesCount(), 0);
    EXPECT_EQ(tables.GetDefaultUserAccessEntriesCount(), 0);
    ASSERT_EQ(tables.GetUserDeviceAccessEntriesCount(), 2);
    WideString wsName;
    int32_t iDevice = -1, iLevel = -1;
    // This table reads name and id from child elements. The first entry gives them as attributes,
    // so they keep the values of a new entry, while its level is an attribute and is read.
    tables.GetUserDeviceAccessEntry(0, wsName, iDevice, iLevel);
    EXPECT_TRUE(wsName.empty());
    EXPECT_EQ(iDevice, 0);
    EXPECT_EQ(iLevel, dalAware);
    tables.GetUserDeviceAccessEntry(1, wsName, iDevice, iLevel);
    EXPECT_EQ(wsName, u"u");
    // 99999999999 does not fit into 32 bits and is held at the upper bound.
    EXPECT_EQ(iDevice, INT32_MAX);
    // The lower-case level name is not recognised, which gives no level and not the default.
    EXPECT_EQ(iLevel, ACCESS_LEVEL_NONE);
    // The indexes follow the new tables.
    EXPECT_TRUE(tables.CheckUserPassword(u"z", u""));
    EXPECT_FALSE(tables.CheckUserPassword(u"ann", u"pw"));
    // The entry exists, so its missing level is the answer: the lookup does not go on to the
    // defaults, and not even dalUndefined is met.
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"u", INT32_MAX), ACCESS_LEVEL_NONE);
    EXPECT_FALSE(tables.HasUserDeviceAccess(u"u", INT32_MAX, dalUndefined));

    ReadTables(tables, "<kzt:AccessPermissionTables><kzt:DefaultDeviceAccessLevel>Location Aware"
                       "</kzt:DefaultDeviceAccessLevel><kzt:AllowUnlistedUsers>Yes</kzt:AllowUnlistedUsers>"
                       "</kzt:AccessPermissionTables>");
    EXPECT_EQ(tables.DefaultDeviceAccessLevel, dalLocationAware);
    // Yes and no are read just like the True and False that are written.
    EXPECT_TRUE(tables.AllowUnlistedUsers);
    EXPECT_EQ(tables.GetUserPasswordEntriesCount(), 0);
    EXPECT_EQ(tables.GetUserDeviceAccessEntriesCount(), 0);
}

// Entry i belongs to device i and to user i modulo 1000. Device 12345 is therefore user345's,
// while user346 has no entry for it and gets the global default. Writing and reading again has to
// keep all 100000 entries.
TEST(AccessPermissionTables, HugeTablesRead)
{
    std::string sInner = "<kzt:AccessPermissionTables><kzt:UserDeviceAccessPermissionsTable>";
    for (int32_t i = 0; i < 100000; ++i)
        sInner += "<kzt:AccessPermissionEntry kzt:DeviceAccessLevel=\"Active\"><kzt:UserName>user" + std::to_string(i % 1000) +
                  "</kzt:UserName><kzt:DeviceID>" + std::to_string(i) + "</kzt:DeviceID></kzt:AccessPermissionEntry>";
    sInner += "</kzt:UserDeviceAccessPermissionsTable></kzt:AccessPermissionTables>";
    CAccessPermissionTables tables;
    ReadTables(tables, sInner);
    ASSERT_EQ(tables.GetUserDeviceAccessEntriesCount(), 100000);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"user345", 12345), dalActive);
    EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"user346", 12345), dalAdministrative);
    CAccessPermissionTables again;
    ReadTables(again, TablesText(tables));
    EXPECT_EQ(again.GetUserDeviceAccessEntriesCount(), 100000);
}

// A text matches whole words without regard to case, in names and in level names; tables with
// devices also match the ids given beside it. Joanna and Ann2 are near misses, because a letter or
// digit touching ann makes it another word, while the hyphen in anna-ann ends one.
TEST(AccessPermissionTables, FindEntries)
{
    CAccessPermissionTables tables;
    for (const char16_t* wszName : {u"Ann Lee", u"Joanna", u"Ann2", u"passive user", u"ann", u"anna-ann"})
        AddUserPassword(tables, wszName, u"", true);
    AddDevicePassword(tables, 5, u"");
    AddDevicePassword(tables, 6, u"");
    AddDefaultDevice(tables, 5, dalPassive);
    AddDefaultDevice(tables, 6, dalActive);
    AddDefaultDevice(tables, 7, dalPassive);
    AddDefaultUser(tables, u"Ann Lee", dalActive);
    AddDefaultUser(tables, u"bob", dalPassive);
    AddUserDevice(tables, u"Joanna", 6, dalPassive);
    AddUserDevice(tables, u"x", 5, dalActive);
    AddUserDevice(tables, u"ANN", 9, dalActive);

    // No table has an index 99, so a set the search did not empty first would show it.
    std::set<int32_t> users{99}, devices{99}, defaultDevices{99}, defaultUsers{99}, userDevices{99};
    auto find = [&](const WideString& wsText, const std::set<int32_t>& ids) {
        tables.FindEntries(wsText, ids, users, devices, defaultDevices, defaultUsers, userDevices);
    };
    using S = std::set<int32_t>;
    find(u"pAsSiVe", {});
    // Index 3 is the name "passive user"; the other hits of this search come from the level.
    EXPECT_EQ(users, (S{3}));
    // An entry for a device password has no name and no level to match, so it is found by id
    // alone.
    EXPECT_EQ(devices, S{});
    EXPECT_EQ(defaultDevices, (S{0, 2}));
    EXPECT_EQ(defaultUsers, (S{1}));
    EXPECT_EQ(userDevices, (S{0}));

    find(u"ann", {});
    EXPECT_EQ(users, (S{0, 4, 5}));
    EXPECT_EQ(defaultDevices, S{});
    EXPECT_EQ(defaultUsers, (S{0}));
    EXPECT_EQ(userDevices, (S{2}));

    find(u"ann", {6});
    // Ids add to the hits of the text. Device 6 is entry 1 in both of these device tables, and in
    // the user device table entry 0 joins ANN at 2.
    EXPECT_EQ(devices, (S{1}));
    EXPECT_EQ(defaultDevices, (S{1}));
    EXPECT_EQ(userDevices, (S{0, 2}));

    find(u"", {5, 6});
    // An empty text finds nothing, even for ids that have entries.
    EXPECT_TRUE(users.empty() && devices.empty() && defaultDevices.empty() && defaultUsers.empty() &&
                userDevices.empty());

    find(u"Location Aware", {});
    EXPECT_TRUE(defaultDevices.empty());
    // The text is 9 units long with a null in the middle. It is compared in full: if it were cut
    // at the null, it would match the Passive entries.
    find(WideString(u"passive\0x", 9), {});
    EXPECT_TRUE(defaultDevices.empty());
}

// The same random edits go to the tables and to the model, and after each edit their answers are
// compared for all names and passwords and a few devices. The value ranges are small so that
// duplicates and hits are frequent, and the seed is fixed so that a failure repeats.
TEST(AccessPermissionTables, AgreesWithAReferenceModel)
{
    // The reference: the tables as plain vectors and every rule as a scan.
    struct SModel
    {
        // Has to equal the default of fresh tables, Administrative, or the first comparison
        // without entries fails.
        int32_t m_iDefault = 8;
        bool m_bUsers = true;
        bool m_bDevices = true;
        std::vector<std::pair<WideString, WideString>> m_UserPasswords; // name, text password
        std::vector<std::pair<int32_t, WideString>> m_DevicePasswords;  // id, password (hashed in the tables)
        std::vector<std::pair<int32_t, int32_t>> m_DefaultDevices;
        std::vector<std::pair<WideString, int32_t>> m_DefaultUsers;
        std::vector<std::tuple<WideString, int32_t, int32_t>> m_UserDevices;

        // The four sources in their order of precedence, each scanned from the front so that the
        // first duplicate wins.
        int32_t Level(const WideString& wsUser, int32_t iDevice) const
        {
            for (auto& [wsName, iID, iLevel] : m_UserDevices)
                if (wsName == wsUser && iID == iDevice)
                    return iLevel;
            for (auto& [iID, iLevel] : m_DefaultDevices)
                if (iID == iDevice)
                    return iLevel;
            for (auto& [wsName, iLevel] : m_DefaultUsers)
                if (wsName == wsUser)
                    return iLevel;
            return m_iDefault;
        }
        // The first entry with the name settles it, right or wrong; the switch for unlisted users
        // counts when there is none.
        bool UserPassword(const WideString& wsUser, const WideString& wsPassword) const
        {
            for (auto& [wsName, wsStored] : m_UserPasswords)
                if (wsName == wsUser)
                    return wsStored == wsPassword;
            return m_bUsers;
        }
        bool DevicePassword(int32_t iDevice, const WideString& wsPassword) const
        {
            for (auto& [iID, wsStored] : m_DevicePasswords)
                if (iID == iDevice)
                    return wsStored == wsPassword;
            return m_bDevices;
        }
    };
    std::mt19937 random(99);
    // Both ends can be drawn, which the index draws below make use of.
    auto pick = [&](int32_t a, int32_t b) { return std::uniform_int_distribution<int32_t>(a, b)(random); };
    const WideString names[] = {u"", u"a", u"A", u"b", u"bb", u"c"};
    const WideString passwords[] = {u"", u"x", u"X", u"xy"};
    auto name = [&]() { return names[pick(0, 5)]; };
    auto password = [&]() { return passwords[pick(0, 3)]; };
    for (int32_t iRound = 0; iRound < 200; ++iRound)
    {
        CAccessPermissionTables tables;
        SModel model;
        for (int32_t iEdit = 0; iEdit < 60; ++iEdit)
        {
            switch (pick(0, 11))
            {
            case 0: {
                WideString wsName = name(), wsPassword = password();
                // Text or hash is drawn at random and not told to the model: a check has to answer
                // the same for both.
                AddUserPassword(tables, wsName, wsPassword, pick(0, 1));
                model.m_UserPasswords.emplace_back(wsName, wsPassword);
                break;
            }
            case 1: {
                int32_t iDevice = pick(0, 5);
                WideString wsPassword = password();
                AddDevicePassword(tables, iDevice, wsPassword);
                model.m_DevicePasswords.emplace_back(iDevice, wsPassword);
                break;
            }
            case 2: case 3: {
                // Levels 0 to 8 have names in the XML, which the round trip below needs; a number
                // without one, such as 12, would be lost there.
                int32_t iDevice = pick(0, 5), iLevel = pick(0, 8);
                AddDefaultDevice(tables, iDevice, iLevel);
                model.m_DefaultDevices.emplace_back(iDevice, iLevel);
                break;
            }
            case 4: case 5: {
                WideString wsName = name();
                int32_t iLevel = pick(0, 8);
                AddDefaultUser(tables, wsName, iLevel);
                model.m_DefaultUsers.emplace_back(wsName, iLevel);
                break;
            }
            case 6: case 7: {
                WideString wsName = name();
                int32_t iDevice = pick(0, 5), iLevel = pick(0, 8);
                AddUserDevice(tables, wsName, iDevice, iLevel);
                model.m_UserDevices.emplace_back(wsName, iDevice, iLevel);
                break;
            }
            case 8: {
                // Runs from -1 to the size, so the neighbours on both sides of the valid range are
                // tried; in an empty table no draw is valid.
                int32_t iIndex = pick(-1, static_cast<int32_t>(model.m_UserDevices.size()));
                bool bDone = tables.RemoveUserDeviceAccessEntry(iIndex);
                EXPECT_EQ(bDone, iIndex >= 0 && iIndex < static_cast<int32_t>(model.m_UserDevices.size()));
                if (bDone)
                    model.m_UserDevices.erase(model.m_UserDevices.begin() + iIndex);
                break;
            }
            case 9: {
                int32_t iIndex = pick(-1, static_cast<int32_t>(model.m_UserPasswords.size()));
                // The model follows the tables' own answer here; an entry wrongly kept or removed
                // shows in the comparisons below.
                if (tables.RemoveUserPasswordEntry(iIndex))
                    model.m_UserPasswords.erase(model.m_UserPasswords.begin() + iIndex);
                int32_t iDefault = pick(0, static_cast<int32_t>(model.m_DefaultDevices.size()));
                if (tables.RemoveDefaultDeviceAccessEntry(iDefault))
                    model.m_DefaultDevices.erase(model.m_DefaultDevices.begin() + iDefault);
                break;
            }
            case 10: {
                if (!model.m_DefaultUsers.empty())
                {
                    // Up to the size minus one, so the index is valid and the call has to succeed.
                    // The entry may get another name in place, and the lookup by name has to
                    // follow.
                    int32_t iIndex = pick(0, static_cast<int32_t>(model.m_DefaultUsers.size()) - 1);
                    WideString wsName = name();
                    int32_t iLevel = pick(0, 8);
                    EXPECT_TRUE(tables.SetDefaultUserAccessEntry(iIndex, wsName, iLevel));
                    model.m_DefaultUsers[static_cast<size_t>(iIndex)] = {wsName, iLevel};
                }
                break;
            }
            default:
                model.m_iDefault = pick(0, 8);
                model.m_bUsers = pick(0, 1);
                model.m_bDevices = pick(0, 1);
                tables.DefaultDeviceAccessLevel = model.m_iDefault;
                tables.AllowUnlistedUsers = model.m_bUsers;
                tables.AllowUnlistedDevices = model.m_bDevices;
                break;
            }
            // Query after every edit, and after a round trip through XML.
            CAccessPermissionTables reread;
            // Edits 14, 29, 44 and 59 of a round also go through XML. After the other edits the
            // second pointer names the same tables again, which repeats the comparison but keeps a
            // single loop.
            if (iEdit % 15 == 14)
                ReadTables(reread, TablesText(tables));
            for (const CAccessPermissionTables* pTables : {&tables, iEdit % 15 == 14 ? &reread : &tables})
            {
                for (const WideString& wsUser : names)
                {
                    // Entries are made for devices 0 to 5, so -1 and 6 ask for devices that have
                    // none.
                    for (int32_t iDevice = -1; iDevice <= 6; ++iDevice)
                        ASSERT_EQ(pTables->GetUserDeviceAccessLevel(wsUser, iDevice), model.Level(wsUser, iDevice))
                            << Utf8(wsUser) << " " << iDevice;
                    for (const WideString& wsPassword : passwords)
                        ASSERT_EQ(pTables->CheckUserPassword(wsUser, wsPassword), model.UserPassword(wsUser, wsPassword));
                }
                for (int32_t iDevice = -1; iDevice <= 6; ++iDevice)
                {
                    for (const WideString& wsPassword : passwords)
                        ASSERT_EQ(pTables->CheckDevicePassword(iDevice, wsPassword),
                                  model.DevicePassword(iDevice, wsPassword));
                    // Worked out here because the model's Level also looks at the entries of
                    // users, which this default must leave out.
                    int32_t iDefault = model.m_iDefault;
                    for (auto& [iID, iLevel] : model.m_DefaultDevices)
                        if (iID == iDevice)
                        {
                            iDefault = iLevel;
                            break;
                        }
                    ASSERT_EQ(pTables->GetDefaultDeviceAccessLevel(iDevice), iDefault);
                    // An unlisted user passes when the switch is on and the device's default
                    // reaches 5; the switch alone or the level alone is not enough.
                    ASSERT_EQ(pTables->IsUnlistedUserAllowed(iDevice, 5), model.m_bUsers && iDefault >= 5);
                }
            }
        }
    }
}

TEST(AccessPermissionTables, ChecksDuringEdits)
{
    // Checks on several threads while another thread edits; every answer is
    // one the tables could give before or after some edit.
    CAccessPermissionTables tables;
    AddDefaultDevice(tables, 1, dalPassive);
    std::atomic<bool> bStop{false};
    // Counted on the checking threads and compared after the join, so the assertion stays on the
    // main thread.
    std::atomic<int32_t> iBadAnswers{0};
    std::vector<std::thread> checkers;
    for (int32_t t = 0; t < 3; ++t)
    {
        checkers.emplace_back([&]() {
            while (!bStop)
            {
                int32_t iLevel = tables.GetUserDeviceAccessLevel(u"ann", 1);
                // Without a pair ann gets Passive from device 1, with it Aware. Between the resize
                // and the set of a new entry its name is empty and its id is 0, so she still gets
                // Passive.
                if (iLevel != dalPassive && iLevel != dalAware)
                    ++iBadAnswers;
                // These answers change with the edits and are not looked at; the calls are here to
                // read while the other thread writes.
                tables.CheckUserPassword(u"ann", u"x");
                tables.HasHashedUserPasswords();
            }
        });
    }
    for (int32_t i = 0; i < 2000; ++i)
    {
        AddUserDevice(tables, u"ann", 1, dalAware);
        // Switches between text and hash, so that the answer of HasHashedUserPasswords changes as
        // well.
        AddUserPassword(tables, u"ann", u"x", i % 2 == 0);
        // Takes away the entry just added, so the table is empty again and index 0 is right in the
        // next pass too.
        tables.RemoveUserDeviceAccessEntry(0);
        tables.RemoveUserPasswordEntry(0);
        if (i % 200 == 0)
        {
            // In passes 0, 200 and so on up to 1800 the tables are read again from their own text.
            // The checkers must not see a moment without the default of device 1, or ann would get
            // Administrative and count as a bad answer.
            CAccessPermissionTables copy = tables;
            ReadTables(tables, TablesText(copy));
        }
    }
    // Has to come before the join, since the checkers end on this flag alone.
    bStop = true;
    for (std::thread& checker : checkers)
        checker.join();
    EXPECT_EQ(iBadAnswers, 0);
}

// Grants and revokes of users change the tables whole: never an entry that
// stands empty for a moment, and each change reports whether it changed.
TEST(AccessPermissionTables, WholeChangesOfUserGrants)
{
    CAccessPermissionTables tables;
    // The switches make names and devices without an entry fail the password checks below. They do
    // not touch levels: without a pair, bob still gets Administrative from the global default.
    tables.AllowUnlistedUsers = false;
    tables.AllowUnlistedDevices = false;
    // The steps build on each other: each starts from the level the one before it left.
    struct SStep
    {
        const char* m_szName;
        // Held as a function so that the change happens in the loop, in order, and not while the
        // table is built.
        std::function<bool()> m_Change;
        bool m_bChanged;
        int32_t m_iBobOn7;  // bob's level on device 7 afterwards
    };
    // Raising makes a missing entry or lifts a lower one; lowering brings a higher one down and
    // leaves a missing one missing. The entry counts, not the effective level: bob starts at 8
    // through the global default, and the first grant still makes an entry, which takes him to 6.
    const SStep steps[] = {
        {"grant appends level 6", [&] { return tables.RaiseUserDeviceAccess(u"bob", 7, dalActive); }, true, dalActive},
        {"second grant changes nothing", [&] { return tables.RaiseUserDeviceAccess(u"bob", 7, dalActive); }, false,
         dalActive},
        {"lowering above the level", [&] { return tables.LowerUserDeviceAccess(u"bob", 7, dalSearchable); }, true,
         dalSearchable},
        {"lowering at the level", [&] { return tables.LowerUserDeviceAccess(u"bob", 7, dalSearchable); }, false,
         dalSearchable},
        {"raising an entry below", [&] { return tables.RaiseUserDeviceAccess(u"bob", 7, dalActive); }, true, dalActive},
        {"removing", [&] { return tables.RemoveUserDeviceAccess(u"bob", 7); }, true, dalAdministrative},
        {"removing again", [&] { return tables.RemoveUserDeviceAccess(u"bob", 7); }, false, dalAdministrative},
        {"lowering a missing entry", [&] { return tables.LowerUserDeviceAccess(u"bob", 7, dalSearchable); }, false,
         dalAdministrative},
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_szName);
        EXPECT_EQ(step.m_Change(), step.m_bChanged);
        EXPECT_EQ(tables.GetUserDeviceAccessLevel(u"bob", 7), step.m_iBobOn7);
    }
    EXPECT_TRUE(tables.AddUserPasswordIfMissing(u"bob", u"s\U0001F600"));
    // The name is taken, so the other password is dropped and the first one stays good.
    EXPECT_FALSE(tables.AddUserPasswordIfMissing(u"bob", u"other"));
    EXPECT_TRUE(tables.CheckUserPassword(u"bob", u"s\U0001F600"));
    EXPECT_FALSE(tables.CheckUserPassword(u"bob", u"other"));
    // A new entry that was resized but not filled has an empty name and would accept the empty
    // password. A false here shows that the call left no such entry; device 0 below is the same
    // test for device passwords.
    EXPECT_FALSE(tables.CheckUserPassword(u"", u""));
    EXPECT_TRUE(tables.AddDevicePasswordIfMissing(9, u"pw"));
    EXPECT_FALSE(tables.AddDevicePasswordIfMissing(9, u"xx"));
    EXPECT_TRUE(tables.CheckDevicePassword(9, u"pw"));
    EXPECT_FALSE(tables.CheckDevicePassword(0, u""));
    // The stored digest is the per-unit one (the pair as two 3-byte sequences).
    std::vector<SUserPasswordEntry> users = tables.CopyUserPasswordTable();
    ASSERT_EQ(users.size(), 1u);
    // 32 digits and no readable text: a user added this way is stored as a hash.
    EXPECT_EQ(users[0].PasswordHash.size(), 32u);
    EXPECT_TRUE(users[0].Password.empty());
}
