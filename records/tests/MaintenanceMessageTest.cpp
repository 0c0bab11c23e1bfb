/*
 * Checks maintenance messages in both directions: the text each type writes is compared with a
 * data file or a literal, and texts are read back into records. A message's type decides which
 * elements take part, so most tests fill a record with Populated, pass it through WriteMessage or
 * ReadMessage and look at what was touched and what was left. The name tables, the attached bytes
 * and the order of addresses are tested directly on the record or table. Each test builds its own
 * records, so they can run in any order.
 */
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace records_test;

namespace
{
// Every field away from its default, so that each type's subset shows.
SMaintenanceMessage Populated(int32_t iType)
{
    SMaintenanceMessage message;
    // Taken as given, so tests can also ask for codes that have no name, such as 28 or -1.
    message.Type = iType;
    message.ApplicationName = u"Site Viewer";
    message.ProductName = u"Capture";
    message.Version = u"3.2.1";
    message.Time = u"2024/05/01 10:00:00";
    message.Directory = u"updates/win";
    message.FileName = u"viewer.ldr";
    message.Address = u"10.1.2.3";
    message.Error = u"No space";
    // Contains characters that XML text must escape, so a writer that skipped this would produce a
    // different text.
    message.Name = u"Front & <back>";
    message.DeviceID = 1001;
    message.PortNumber = 12655;
    message.ConnectionToken = 424242;
    message.Size = 65536;
    message.Offset = 1024;
    message.ReceiveToken = 777;
    message.VersionNumber = 302;
    message.Index = 2;
    message.Result = -3;
    message.DisconnectionTime = 90;
    message.TransportProtocol = 2;
    message.DeviceAccessLevel = 6;
    message.ApplicationType = 3;
    message.Platform = 12;
    message.FileTransferCategory = 2;
    message.MediaRecorderStatus.Append({5, 1001, 0, 1, true});
    message.Enable = true;
    message.CanUpgradeSoftware = true;
    message.UsesLocalAddresses = true;
    message.SplitMessagePackets = true;
    message.HasRecordableStorage = true;
    message.HasDownloadsFolder = true;
    // Only the number is set. Data stays null, because these tests handle the message's text and
    // not the bytes that go with it.
    message.DataSize = 321;
    message.NetworkAppAddresses = {{u"192.168.1.5", 12654}, {u"fe80::1", 12655}};
    // 40 has no row in the feature table, which lets the reading test see what becomes of an
    // unknown feature between two known ones.
    message.DeviceFeatures = {1, 40, 31};
    return message;
}

// The result begins at the message's own element, without the root around it, so it can be
// compared with literals and passed on to ReadMessage.
std::string WriteMessage(SMaintenanceMessage& message)
{
    return WrittenText([&](CXMLElement root) { message.Write(root); });
}

// The record comes in by value and is the starting state: fields that the text does not set keep
// what the caller put there. Without one, a new record is used.
SMaintenanceMessage ReadMessage(const std::string& sInner, SMaintenanceMessage message = {})
{
    CXMLDocument document;
    // Must succeed even for a text whose type is unknown; such a read returns true and simply sets
    // no fields.
    EXPECT_TRUE(message.Read(ParseRecord(document, sInner)));
    return message;
}

// The rows of one table of the data file, by code.
std::map<int32_t, std::string> TableRows(const std::string& sTable)
{
    // A row holds the table's name, the code and the text. If a code occurs twice the later row
    // wins, which makes the map smaller and so fails the count in ExpectTable.
    std::map<int32_t, std::string> rows;
    for (const auto& row : ReadTable("maintenance_tables.txt"))
    {
        if (row[0] == sTable)
            rows[std::stoi(row[1])] = row[2];
    }
    return rows;
}

void ExpectTable(XMLEnumTable table, const std::string& sName, size_t uiRows)
{
    // Not const, because operator[] is used below: a code missing from the file gives an empty
    // text and fails the comparison.
    std::map<int32_t, std::string> expected = TableRows(sName);
    // The counts catch rows that only the file has, which the loop over the table would not
    // notice. A failed ASSERT leaves this helper only; the calling test goes on to its next table.
    ASSERT_EQ(expected.size(), uiRows) << sName;
    ASSERT_EQ(table.size(), uiRows) << sName;
    for (const SXMLEnumName& row : table)
        EXPECT_EQ(Utf8(row.m_wszName), expected[row.m_iValue]) << sName << " " << row.m_iValue;
}
}

TEST(MaintenanceMessage, TablesHoldThePeersTexts)
{
    ExpectTable(MAINTENANCE_MESSAGE_TYPE_NAMES, "type", 27);
    ExpectTable(APPLICATION_TYPE_NAMES, "application", 17);
    ExpectTable(PLATFORM_NAMES, "platform", 27);
    ExpectTable(DEVICE_FEATURE_NAMES, "feature", 32);
    // Misspellings are the peers' own.
    EXPECT_EQ(WideString(FindEnumName(APPLICATION_TYPE_NAMES, 14)), u"AciveX Control");
    // Code 0 has no row here and gives null, not an empty text, so a caller has to check before
    // using the name.
    EXPECT_EQ(FindEnumName(APPLICATION_TYPE_NAMES, 0), nullptr);
}

TEST(MaintenanceMessage, NewRecord)
{
    SMaintenanceMessage message;
    EXPECT_EQ(message.GetKind(), 7);
    EXPECT_EQ(message.Type, 0);
    EXPECT_EQ(message.DisconnectionTime, 60);
    EXPECT_EQ(message.Data, nullptr);
    // GetAttachedData hands out the address of the record's own Data pointer, even when the size
    // is 0, so a caller can change Data through it.
    uint8_t** ppData = nullptr;
    EXPECT_EQ(message.GetAttachedData(ppData), 0);
    EXPECT_EQ(ppData, &message.Data);
    EXPECT_EQ(message.GetTypeName(), nullptr);
    message.Type = mntAlive;
    EXPECT_EQ(WideString(message.GetTypeName()), u"Alive");
}

TEST(MaintenanceMessage, EveryTypeWritesItsElementsInOrder)
{
    auto rows = ReadTable("maintenance_message_trees.txt");
    // Guards the loop: with a missing or shortened file it would pass after checking little or
    // nothing.
    ASSERT_EQ(rows.size(), 29u);
    for (const auto& row : rows)
    {
        int32_t iType = std::stoi(row[0]);
        SMaintenanceMessage message = Populated(iType);
        // A row with the code alone stands for a type that writes nothing.
        EXPECT_EQ(WriteMessage(message), row.size() > 1 ? row[1] : std::string()) << "type " << iType;
        ExpectWrittenWithoutTree(message, "type " + std::to_string(iType));
    }
}

TEST(MaintenanceMessage, EveryTypeReadsWhatItWrites)
{
    for (int32_t iType = 1; iType <= 27; ++iType)
    {
        // The texts are compared, not the records: fields outside the type's subset are not
        // written, so they are at their defaults in the record read and differ from Populated.
        SMaintenanceMessage message = Populated(iType);
        std::string sText = WriteMessage(message);
        SMaintenanceMessage read = ReadMessage(sText);
        EXPECT_EQ(read.Type, iType);
        EXPECT_EQ(WriteMessage(read), sText) << "type " << iType;
    }
    // Lists come back as they were, an unknown feature as no feature.
    SMaintenanceMessage written = Populated(17);
    SMaintenanceMessage connections = ReadMessage(WriteMessage(written));
    EXPECT_EQ(connections.NetworkAppAddresses, written.NetworkAppAddresses);
    EXPECT_EQ(connections.Index, 2);
    written = Populated(19);
    SMaintenanceMessage features = ReadMessage(WriteMessage(written));
    // The entry for 40 keeps its place between 1 and 31 and is not dropped, so positions in the
    // list still match.
    EXPECT_EQ(features.DeviceFeatures, (std::vector<int32_t>{1, UNKNOWN_DEVICE_FEATURE, 31}));
}

TEST(MaintenanceMessage, DefaultNodeAttributes)
{
    SMaintenanceMessage message;
    message.Type = mntNodeAttributes;
    // Pins the defaults as well as the order: empty texts still get their elements, and the
    // disconnection time starts at 60, not 0.
    EXPECT_EQ(WriteMessage(message),
              "<kzt:MaintenanceMessage kzt:Type=\"Node Attributes\"><kzt:ApplicationName/><kzt:ProductName/>"
              "<kzt:Version/><kzt:TransportProtocol>Any</kzt:TransportProtocol><kzt:Time/>"
              "<kzt:Platform>Undefined</kzt:Platform><kzt:VersionNumber>0</kzt:VersionNumber>"
              "<kzt:CanUpgradeSoftware>False</kzt:CanUpgradeSoftware>"
              "<kzt:UsesLocalAddresses>False</kzt:UsesLocalAddresses>"
              "<kzt:SplitMessagePackets>False</kzt:SplitMessagePackets>"
              "<kzt:DisconnectionTime>60</kzt:DisconnectionTime></kzt:MaintenanceMessage>");
    // The disconnection time belongs to node attributes only.
    for (int32_t iType = 1; iType <= 28; ++iType)
    {
        SMaintenanceMessage other;
        other.Type = iType;
        std::string sText = WriteMessage(other);
        EXPECT_EQ(sText.find("DisconnectionTime") != std::string::npos, iType == mntNodeAttributes) << iType;
    }
}

TEST(MaintenanceMessage, ReadEdgeCases)
{
    // A type name differing in letter case is no type: nothing is read.
    SMaintenanceMessage ready = ReadMessage(
        "<kzt:MaintenanceMessage kzt:Type=\"ready\"><kzt:HasRecordableStorage>True</kzt:HasRecordableStorage>"
        "</kzt:MaintenanceMessage>");
    // The name lookup is exact, so the type stays 0, and without a type the element that follows
    // is ignored.
    EXPECT_EQ(ready.Type, 0);
    EXPECT_FALSE(ready.HasRecordableStorage);
    // Only the elements of the type are read.
    SMaintenanceMessage port = ReadMessage("<kzt:MaintenanceMessage kzt:Type=\"Set UDP Port Number\">"
                                           "<kzt:DeviceID>5</kzt:DeviceID><kzt:PortNumber>4000</kzt:PortNumber>"
                                           "</kzt:MaintenanceMessage>");
    EXPECT_EQ(port.Type, mntSetUDPPortNumber);
    EXPECT_EQ(port.PortNumber, 4000);
    // The text has a DeviceID of 5, but this type does not include it, so the default remains.
    EXPECT_EQ(port.DeviceID, 0);
    // Unknown enumeration texts and missing elements leave the fields.
    SMaintenanceMessage start = Populated(0);
    SMaintenanceMessage node = ReadMessage("<kzt:MaintenanceMessage kzt:Type=\"Node Attributes\">"
                                           "<kzt:TransportProtocol>tcp</kzt:TransportProtocol>"
                                           "<kzt:Platform>Win32</kzt:Platform>"
                                           "<kzt:Platform>Linux x86</kzt:Platform>"
                                           "<kzt:ApplicationType>Console</kzt:ApplicationType>"
                                           "<kzt:VersionNumber>v7</kzt:VersionNumber>"
                                           "<kzt:CanUpgradeSoftware>1</kzt:CanUpgradeSoftware>"
                                           "<kzt:UsesLocalAddresses>yes</kzt:UsesLocalAddresses>"
                                           "</kzt:MaintenanceMessage>",
                                           start);
    EXPECT_EQ(node.Type, mntNodeAttributes);
    // tcp in lower case matches no name, so the 2 from Populated is still there.
    EXPECT_EQ(node.TransportProtocol, 2);
    EXPECT_EQ(node.Platform, 5);
    EXPECT_EQ(node.ApplicationType, 11);
    // A number that cannot be read is not treated like a missing one: v7 overwrites the 302 of the
    // starting record with 0.
    EXPECT_EQ(node.VersionNumber, 0);
    // The text 1 turns the starting true into false, whereas after yes the field is still true.
    EXPECT_FALSE(node.CanUpgradeSoftware);
    EXPECT_TRUE(node.UsesLocalAddresses);
    EXPECT_EQ(node.ApplicationName, u"Site Viewer");
    EXPECT_EQ(node.DisconnectionTime, 90);
    // Lists: emptied, then one entry per item of exactly that name.
    SMaintenanceMessage addresses = ReadMessage(
        "<kzt:MaintenanceMessage kzt:Type=\"Node Local Addresses\"><kzt:NetworkAppAddresses>"
        "<kzt:NetworkAppAddress kzt:PortNumber=\"9\"/><kzt:Other/><kzt:NetworkAppAddress kzt:Address=\"a\"/>"
        "</kzt:NetworkAppAddresses></kzt:MaintenanceMessage>",
        Populated(0));
    // The two addresses from Populated are gone and kzt:Other adds nothing. An attribute left out
    // gives the entry's default, hence the empty address with port 9 and the port 0 with address
    // a.
    EXPECT_EQ(addresses.NetworkAppAddresses, (std::vector<SNetworkAddressPort>{{u"", 9}, {u"a", 0}}));
    SMaintenanceMessage noList = ReadMessage("<kzt:MaintenanceMessage kzt:Type=\"Start New Connections\"/>",
                                             Populated(0));
    // A list missing from the text is emptied too, unlike the single value Index, which stays at
    // 2.
    EXPECT_TRUE(noList.NetworkAppAddresses.empty());
    EXPECT_EQ(noList.Index, 2);
    SMaintenanceMessage features = ReadMessage(
        "<kzt:MaintenanceMessage kzt:Type=\"Device Allowed Features\"><kzt:DeviceFeatures>"
        "<kzt:DeviceFeature kzt:Name=\"Playback\"/><kzt:DeviceFeature/><kzt:DeviceFeature kzt:Name=\"playback\"/>"
        "<kzt:DeviceFeature kzt:Name=\"Undefined\"/></kzt:DeviceFeatures></kzt:MaintenanceMessage>");
    // A missing name and playback in lower case both become -1 but keep their places; Undefined is
    // a name of its own, with code 0.
    EXPECT_EQ(features.DeviceFeatures, (std::vector<int32_t>{17, -1, -1, 0}));
}

TEST(MaintenanceMessage, TypesWithoutARow)
{
    SMaintenanceMessage none = Populated(0);
    // Type 0 writes no element at all, while the other codes without a name still write an empty
    // one.
    EXPECT_EQ(WriteMessage(none), "");
    // The negative codes would fall outside any table if the lookup used the code as a position.
    for (int32_t iType : {28, 40, -1, INT32_MIN})
    {
        SMaintenanceMessage message = Populated(iType);
        EXPECT_EQ(WriteMessage(message), "<kzt:MaintenanceMessage/>") << iType;
        ExpectWrittenWithoutTree(message, std::to_string(iType));
    }
    ExpectWrittenWithoutTree(none, "none");
    // A missing type attribute keeps the type the record has.
    SMaintenanceMessage kept;
    // The type has to be set before the read: with no attribute in the text, it alone decides that
    // kzt:Error belongs to the message.
    kept.Type = mntError;
    kept = ReadMessage("<kzt:MaintenanceMessage><kzt:Error>disk</kzt:Error></kzt:MaintenanceMessage>", kept);
    EXPECT_EQ(kept.Type, mntError);
    EXPECT_EQ(kept.Error, u"disk");
}

TEST(MaintenanceMessage, AddressesOrderByAddressThenPort)
{
    // The set sorts with the type's own comparison. The port counts only between equal addresses,
    // so a with port 9 comes before ab with port 0, and B comes before a because letter case is
    // not ignored.
    std::set<SNetworkAddressPort> sorted = {{u"b", 1}, {u"a", 9}, {u"ab", 0}, {u"a", 2}, {u"", 5}, {u"B", 3}};
    std::vector<SNetworkAddressPort> expected = {{u"", 5}, {u"B", 3}, {u"a", 2}, {u"a", 9}, {u"ab", 0}, {u"b", 1}};
    EXPECT_EQ(std::vector<SNetworkAddressPort>(sorted.begin(), sorted.end()), expected);
    // Code units compare unsigned: a unit above 0x7FFF sorts after ASCII.
    EXPECT_LT((SNetworkAddressPort{u"z", 0}), (SNetworkAddressPort{u"\xFF01", 0}));
}

TEST(MaintenanceMessage, AttachedDataIsCheckedAgainstWhatArrived)
{
    uint8_t bytes[16] = {};
    struct SCase
    {
        int32_t iDataSize;
        int64_t llAvailable;
        bool bAccepted;
    };
    // Fewer bytes announced than arrived is accepted, as with 10 of 16; one too many, as with 17
    // of 16, or a negative size is not.
    const SCase cases[] = {
        {0, 0, true}, {16, 16, true}, {10, 16, true}, {17, 16, false}, {-1, 16, false}, {INT32_MAX, 16, false},
    };
    for (const SCase& c : cases)
    {
        SMaintenanceMessage message;
        message.Type = mntBinaryPacket;
        message.DataSize = c.iDataSize;
        EXPECT_EQ(message.AttachReceivedData(bytes, c.llAvailable), c.bAccepted) << c.iDataSize;
        uint8_t** ppData = nullptr;
        int32_t iSize = message.GetAttachedData(ppData);
        // After a refusal the size reported is 0 and not the announced 17, so nobody reads beyond
        // the bytes that arrived.
        EXPECT_EQ(iSize, c.bAccepted ? c.iDataSize : 0);
        // An accepted size of 0 also leaves the pointer null, although a buffer was passed.
        EXPECT_EQ(*ppData, c.bAccepted && c.iDataSize > 0 ? bytes : nullptr);
    }
    SMaintenanceMessage noBytes;
    noBytes.DataSize = 4;
    // A null buffer is refused even though the count claims enough bytes for the 4 announced.
    EXPECT_FALSE(noBytes.AttachReceivedData(nullptr, 100));
}

TEST(MaintenanceMessage, TypesLiveBesideThoseOfMonitorMessages)
{
    // The messaging core handles both kinds of message in one file: their
    // type codes must not clash.
    SMaintenanceMessage maintenance;
    // Much of this test is done by compiling it: both headers in one file must not declare the
    // same enumerator names. Their values may coincide, as the two undefined types do at 0, so a
    // code means something only together with its kind of message.
    maintenance.Type = mntDisconnect;
    SMonitorMessage monitor;
    monitor.Type = mmtDeviceDisconnection;
    EXPECT_EQ(Utf8(maintenance.GetTypeName()), "Disconnect");
    EXPECT_EQ(Utf8(monitor.GetTypeName()), "Device Disconnection");
    EXPECT_EQ(mntUndefined, 0);
    EXPECT_EQ(mmtUndefined, 0);
}
