/*
 * Puts a fake adapter list behind the platform layer and checks what the network code makes of it:
 * merged interface entries, change notifications, the hardware address, local addresses and name
 * servers. A test fills g_Adapters, and the code under test reads it through FakeAdapters at its
 * next update, so changing the list has no effect until then. The fixture installs the fake and
 * takes it out again. The file connection test stands apart and works on a temporary file.
 */
#include "net/ConnectionsProvider.h"
#include "net/FileConnection.h"
#include "net/NetworkInterfaces.h"
#include "net/tests/NetTestSupport.h"

#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "platform/NetworkAdapters.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>

using namespace nettest;

namespace
{
// Shared by the fixture's tests and not cleared between them, so a test must assign it before it
// creates or updates an interface table.
std::vector<SPlatformAdapter> g_Adapters;

bool FakeAdapters(std::vector<SPlatformAdapter>& adapters)
{
    adapters = g_Adapters;
    return true;
}

SPlatformAdapter Adapter(const char* szName, bool bUp, std::vector<const char*> addresses)
{
    SPlatformAdapter adapter;
    adapter.m_strName = szName;
    adapter.m_bUp = bUp;
    for (const char* szAddress : addresses)
    {
        uint32_t uiAddress = 0;
        ParseDottedIPv4(szAddress, &uiAddress);
        adapter.m_UnicastAddresses.push_back(uiAddress);
    }
    return adapter;
}

class CJournalListener : public INetworkInterfacesListener
{
public:
    void OnListenerReserved() override {}
    void OnInterfaceAddressAdded(void* pContext, const SNetworkInterfaceEntry*, int iType, int iPriority,
                                 const char* szAddress) override
    {
        m_Journal.push_back("+" + std::string(szAddress) + "/" + std::to_string(iType) + "/" +
                            std::to_string(iPriority));
        // Only additions record the context, so a test must cause one before it looks at
        // m_pContext.
        m_pContext = pContext;
    }
    void OnInterfaceAddressRemoved(void*, const SNetworkInterfaceEntry*, int iType, int iPriority,
                                   const char* szAddress) override
    {
        m_Journal.push_back("-" + std::string(szAddress) + "/" + std::to_string(iType) + "/" +
                            std::to_string(iPriority));
    }
    std::vector<std::string> m_Journal;
    void* m_pContext = nullptr;
};

class InterfacesTest : public testing::Test
{
protected:
    // The source is process-wide state. The destructor resets it, so tests outside this fixture do
    // not run on the fake list.
    InterfacesTest() { SetPlatformAdaptersSource(&FakeAdapters); }
    ~InterfacesTest() override { SetPlatformAdaptersSource(nullptr); }
};
} // namespace

TEST(InterfaceNames, Classification)
{
    // The near misses matter as much as the matches: "eth0" is wired while "veth12" and "Ethernet
    // 2" fall to the default of type 0 and priority 5.
    struct
    {
        const char16_t* wszName;
        int iType;
        int iPriority;
    } cases[] = {
        {u"lo", 1, 0},           {u"Loopback Pseudo-Interface 1", 1, 0},
        {u"eth0", 2, 1},         {u"Local Area Connection", 2, 1},
        {u"Ethernet 2", 0, 5},   {u"Wi-Fi", 0, 5},
        {u"wlan0", 3, 2},        {u"ra0", 3, 2},
        {u"en0", 3, 2},          {u"tun0", 5, 6},
        {u"tap1", 5, 6},         {u"br-lan", 5, 6},
        {u"ppp0", 4, 7},         {u"pdp_ip0", 4, 7},
        {u"usb0", 4, 7},         {u"rmnet_data0", 4, 7},
        {u"veth12", 0, 5},       {u"", 0, 5},
        {u"ETH0", 0, 5}, // the tests are case-sensitive
    };
    for (const auto& c : cases)
    {
        // No row expects -1, so an output that is left unwritten fails the comparison.
        int iType = -1;
        int iPriority = -1;
        ClassifyInterfaceName(c.wszName, &iType, &iPriority);
        EXPECT_EQ(iType, c.iType) << ToUtf8(c.wszName);
        EXPECT_EQ(iPriority, c.iPriority) << ToUtf8(c.wszName);
    }
}

TEST_F(InterfacesTest, UpdatesMergeAndReportChanges)
{
    // Five addresses give three entries: one for lo, two for eth0, none for wlan0, which is down,
    // and none for tun0, whose address is zero.
    g_Adapters = {Adapter("lo", true, {"127.0.0.1"}), Adapter("eth0", true, {"192.0.2.2", "192.0.2.3"}),
                  Adapter("wlan0", false, {"198.51.100.7"}), Adapter("tun0", true, {"0.0.0.0"})};
    int iContext = 0;
    CWindowsNetworkInterfaces interfaces(&iContext);
    // No Update() has been called yet: the constructor itself reads the adapters.
    ASSERT_EQ(interfaces.GetCount(), 3); // not up and unusable addresses give nothing
    EXPECT_EQ(WideString(interfaces.GetName(1)), u"eth0");
    EXPECT_STREQ(interfaces.GetAddress(1), "192.0.2.2");
    EXPECT_STREQ(interfaces.GetAddress(2), "192.0.2.3");
    // There is one entry per address, not per adapter, so the name eth0 appears at both 1 and 2.
    EXPECT_EQ(WideString(interfaces.GetName(2)), u"eth0");
    EXPECT_STREQ(interfaces.GetSecondAddress(1), "");
    EXPECT_STREQ(interfaces.GetAnycastAddress(1), "");
    EXPECT_EQ(interfaces.GetPriority(0), 0);
    EXPECT_EQ(interfaces.GetType(1), INTERFACE_TYPE_WIRED);
    // Indexes outside the table give -1 as priority, 0 as type and null as name or address. Type 0
    // is also what unclassified names get, so it does not prove a bad index.
    EXPECT_EQ(interfaces.GetPriority(-1), -1);
    EXPECT_EQ(interfaces.GetType(interfaces.GetCount()), 0);
    EXPECT_EQ(interfaces.GetName(3), nullptr);
    EXPECT_EQ(interfaces.GetAddress(-1), nullptr);

    CJournalListener listener;
    // Set after construction, so the three first entries are never reported to it.
    interfaces.SetListener(&listener);
    EXPECT_FALSE(interfaces.Update()); // unchanged
    EXPECT_TRUE(listener.m_Journal.empty());

    // eth0's second address changes: its entry is reused in place.
    g_Adapters[1] = Adapter("eth0", true, {"192.0.2.2", "192.0.2.9"});
    EXPECT_TRUE(interfaces.Update());
    EXPECT_EQ(listener.m_Journal, (std::vector<std::string>{"-192.0.2.3/2/1", "+192.0.2.9/2/1"}));
    EXPECT_EQ(listener.m_pContext, &iContext);
    EXPECT_STREQ(interfaces.GetAddress(2), "192.0.2.9");
    EXPECT_EQ(interfaces.GetPriority(2), 1);

    // lo goes down: its entry disappears.
    listener.m_Journal.clear();
    g_Adapters[0].m_bUp = false;
    EXPECT_TRUE(interfaces.Update());
    EXPECT_EQ(listener.m_Journal, (std::vector<std::string>{"-127.0.0.1/1/0"}));
    EXPECT_EQ(interfaces.GetCount(), 2);
    // Later entries move down when one is removed, so an index is not a lasting handle across
    // updates.
    EXPECT_EQ(WideString(interfaces.GetName(0)), u"eth0");

    // Automatic updates can be switched off.
    EXPECT_TRUE(interfaces.SetAutomaticUpdate(false));
    // SetAutomaticUpdate returns the previous setting: true at first, false at the second call.
    // While it is off, the return of lo goes unnoticed, and the next automatic update picks it up.
    g_Adapters[0].m_bUp = true;
    EXPECT_FALSE(interfaces.UpdateIfAutomatic());
    EXPECT_EQ(interfaces.GetCount(), 2);
    EXPECT_FALSE(interfaces.SetAutomaticUpdate(true));
    EXPECT_TRUE(interfaces.UpdateIfAutomatic());
    EXPECT_EQ(interfaces.GetCount(), 3);

    // The adapters cannot be read: nothing changes.
    SetPlatformAdaptersSource([](std::vector<SPlatformAdapter>&) { return false; });
    EXPECT_FALSE(interfaces.Update());
    EXPECT_EQ(interfaces.GetCount(), 3);
    // The listener is declared after the interfaces and so is destroyed first. Detaching it leaves
    // no dangling pointer behind.
    interfaces.SetListener(nullptr);
}

TEST_F(InterfacesTest, LongNamesAreCutToFit)
{
    g_Adapters = {Adapter(std::string(300, 'x').c_str(), true, {"127.0.0.1"})};
    CWindowsNetworkInterfaces interfaces(nullptr);
    ASSERT_EQ(interfaces.GetCount(), 1);
    EXPECT_EQ(WideString(interfaces.GetName(0)).size(), 255u);
}

TEST_F(InterfacesTest, FirstHardwareAddress)
{
    // The nines show that a failed lookup leaves the caller's buffer alone.
    unsigned char abAddress[6] = {9, 9, 9, 9, 9, 9};
    g_Adapters = {Adapter("lo", true, {"127.0.0.1"})};
    EXPECT_FALSE(GetFirstAdapterHardwareAddress(abAddress));
    EXPECT_EQ(abAddress[0], 9);
    // An adapter that is down and has no IP address still supplies its hardware address, while lo,
    // which has none, is passed over.
    SPlatformAdapter eth = Adapter("eth0", false, {});
    const unsigned char abMac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
    memcpy(eth.m_HardwareAddress, abMac, 6);
    eth.m_iHardwareAddressLength = 6;
    g_Adapters.push_back(eth);
    EXPECT_TRUE(GetFirstAdapterHardwareAddress(abAddress));
    EXPECT_EQ(memcmp(abAddress, abMac, 6), 0);
}

TEST_F(InterfacesTest, ProviderAddressesAndNameServers)
{
    g_Adapters = {Adapter("lo", true, {"127.0.0.1"}), Adapter("eth0", true, {"192.0.2.2"})};
    CSocketConnectionsProvider* pProvider = CSocketConnectionsProvider::GetInstance();
    // The provider is a shared instance, so its table is refreshed from the fake list before the
    // local addresses are collected.
    pProvider->GetNetworkInterfaces()->Update();
    EXPECT_EQ(pProvider->FillLocalIPAddresses(), 2);
    EXPECT_EQ(pProvider->FillLocalIPAddresses(), 2); // rebuilt, not appended to
    EXPECT_TRUE(pProvider->IsLocalIPAddress("127.0.0.1"));
    // The same address spelled with a leading zero does not count as local.
    EXPECT_FALSE(pProvider->IsLocalIPAddress("127.0.0.01"));
    EXPECT_FALSE(pProvider->IsLocalIPAddress(nullptr));
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char szAddress[16] = "untouched";
    EXPECT_FALSE(pProvider->GetLocalIPAddress(-1, szAddress));
    EXPECT_FALSE(pProvider->GetLocalIPAddress(2, szAddress));
    EXPECT_STREQ(szAddress, "untouched");
    EXPECT_TRUE(pProvider->GetLocalIPAddress(1, szAddress));
    EXPECT_STREQ(szAddress, "192.0.2.2");
    EXPECT_EQ(pProvider->GetNetworkStatus(), 3);
    EXPECT_EQ(pProvider->GetLinkFlags(), 0);
    EXPECT_EQ(pProvider->GetDefaultInterfaceType(), 0);
    EXPECT_TRUE(pProvider->IsNetworkUsable());

    // The process id keeps test runs in parallel from sharing the file.
    const std::string strResolv = std::string(testing::TempDir()) + "/resolv_if_" + std::to_string(getpid());
    {
        // The inner block closes the stream, so the text is on disk before the provider reads it.
        std::ofstream file(strResolv);
        file << "nameserver 127.0.0.53\nnameserver 127.0.0.54\nnameserver 0.0.0.0\n";
    }
    SetResolverConfigPath(strResolv);
    std::vector<std::string> servers;
    EXPECT_EQ(pProvider->GetDNSServers(u"", "", &servers), 2);
    EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.53", "127.0.0.54"}));
    servers.clear();
    EXPECT_EQ(pProvider->GetDNSServers(u"eth0", "192.0.2.2", &servers), 2);
    EXPECT_EQ(pProvider->GetDNSServers(u"wlan7", "", &servers), 0);
    // The address exists, but on lo, so the pair does not match. Neither refused query appends
    // anything, hence still two servers.
    EXPECT_EQ(pProvider->GetDNSServers(u"eth0", "127.0.0.1", &servers), 0);
    EXPECT_EQ(servers.size(), 2u);
    SetResolverConfigPath("");
    unlink(strResolv.c_str());
}

TEST(FileConnection, ReadsAndWritesAnAttachedFile)
{
    const std::string strPath = std::string(testing::TempDir()) + "/fileconn_" + std::to_string(getpid());
    // AddRef here pairs with Release at the end; the object is not deleted by hand.
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CFileConnection>();
    pConnection->AddRef();
    char abBuffer[16];
    // With no file attached, transfers fail with -1 and the write queue has length 0. Once a file
    // is attached, the write queue lengths are -1 instead.
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_CLOSED);
    EXPECT_EQ(pConnection->Receive(abBuffer, sizeof(abBuffer)), -1);
    EXPECT_EQ(pConnection->Send("x", 1, nullptr), -1);
    EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(pConnection->Reconnect(), RECONNECT_NOT_POSSIBLE);

    CFileAccess file;
    ASSERT_TRUE(file.Open(ToUtf16(strPath), FILE_MODE_CREATE, false));
    pConnection->AttachFile(&file);
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
    EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), -1);
    EXPECT_EQ(pConnection->GetMaxWriteQueueLength(), -1);
    struct SCodes : IDataTransportHandler
    {
        bool HandleData(const void*, int iLength, int iCode) override
        {
            m_iLength = iLength;
            m_iCode = iCode;
            return true;
        }
        int m_iLength = -1;
        int m_iCode = -1;
    } codes;
    // The handler runs before Send returns, so its values can be checked at once.
    EXPECT_EQ(pConnection->Send("line one\n", 9, &codes), 9);
    EXPECT_EQ(codes.m_iCode, 0);
    EXPECT_EQ(codes.m_iLength, 9);
    // Reading and writing share one file position, so after the write nothing is left to read
    // until the position is set back.
    EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_OPEN); // at the end
    file.SetPosition(0);
    EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_INPUT_SIGNALLED);
    EXPECT_EQ(pConnection->GetAvailableReadQueueLength(), 9);
    EXPECT_EQ(pConnection->Receive(abBuffer, 4), 4);
    EXPECT_EQ(pConnection->GetAvailableReadQueueLength(), 5);
    EXPECT_EQ(pConnection->Receive(abBuffer, sizeof(abBuffer)), 5);
    // At the end of the file Receive gives 0, unlike the -1 it gives without a file.
    EXPECT_EQ(pConnection->Receive(abBuffer, sizeof(abBuffer)), 0);
    EXPECT_EQ(pConnection->GetReadQueueState(), READ_QUEUE_OPEN);

    // A short write completes with code 1: a file opened for reading takes nothing.
    file.Close();
    CFileAccess reader;
    ASSERT_TRUE(reader.Open(ToUtf16(strPath), FILE_MODE_READ, true));
    // Attaching another file replaces the first without a Disconnect in between.
    pConnection->AttachFile(&reader);
    EXPECT_EQ(pConnection->Send("more", 4, &codes), 0);
    EXPECT_EQ(codes.m_iCode, 1);
    pConnection->Disconnect();
    EXPECT_EQ(pConnection->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_TRUE(reader.IsOpen()); // not the connection's to close
    pConnection->Release();
    unlink(strPath.c_str());
}
