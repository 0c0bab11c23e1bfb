// Answers to the SNTP client. Each input opens one query (sent into a
// recording sender) and is then handed to the client as the answer: the
// first byte picks the sender's port (bit 0: 123, else 124) and whether the
// query's transmit timestamp is written over bytes 24-31 (bit 1); the rest is
// the datagram. Beyond "no crash": an answer is taken only from the queried
// address and port with its own originate timestamp, and the time it gives
// lies between the answer's receive and transmit timestamps.

#include "foundation/ByteOrder.h"
#include "foundation/RefCounted.h"
#include "fuzz/FuzzSupport.h"
#include "net/ConnectionsProvider.h"
#include "net/EarthTime.h"

#include <cstring>
#include <vector>

namespace
{
std::vector<uint8_t> g_LastQuery;

class CRecordingSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler*) override
    {
        g_LastQuery.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iLength);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "192.0.2.123"; }
    int GetLocalPort() override { return 40000; }
    bool IsReady() override { return true; }
};

class CFakeListener : public IPacketsReceiver
{
public:
    void Disconnect() override {}
    IPacketsSender* CreateSender() override { return new AutoDeleteThreadObjectImpl<CRecordingSender>(); }
    int GetPort() override { return 40000; }
    const char* GetLocalAddress() override { return "192.0.2.1"; }
    const char16_t* GetInterfaceName() override { return u"eth0"; }
};

class CFakeProvider : public INetworkConnectionsProvider
{
public:
    IInternetConnection* CreateReliableConnection() override { return nullptr; }
    IConnectionsListener* CreateConnectionsServer(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* CreateDatagramsListener(const char16_t*, const char*, int* piPort, bool, IPacketParser*) override
    {
        if (piPort)
            *piPort = 40000;
        return new AutoDeleteThreadObjectImpl<CFakeListener>();
    }
    IPacketsSender* CreateDatagramSender() override { return nullptr; }
    void SetLogger(ITextLogger*) override {}
    int GetNetworkStatus() override { return CONNECTION_STATUS_CONNECTED; }
    bool IsNetworkUsable() override { return true; }
    int GetLinkFlags() override { return 0; }
    int FillLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int GetDNSServers(const char16_t*, const char*, std::vector<std::string>*) override { return 0; }
    int GetDefaultInterfaceType() override { return 0; }
};

uint64_t g_ullMean = 0;
int g_iSyncs = 0;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize < 1 || uiSize > 512)
        return 0;
    static CFakeProvider s_Provider;
    static CStaticStickyImpl<CFakeListener> s_Listener;
    auto* pTime = new AutoDeleteThreadObjectImpl<CEarthTime>();
    pTime->AddRef();
    pTime->SetServer("192.0.2.123");
    pTime->SetSinks([](uint64_t ullMean, uint64_t) { g_ullMean = ullMean, ++g_iSyncs; }, nullptr);
    g_LastQuery.clear();
    g_iSyncs = 0;
    pTime->HandleNewNetworkAddress(&s_Provider, u"eth0", 0, 0, "192.0.2.1");
    FUZZ_CHECK(g_LastQuery.size() == SNTP_PACKET_SIZE && g_LastQuery[0] == 0x23);
    std::vector<uint8_t> answer(pData + 1, pData + uiSize);
    const bool bEcho = (pData[0] & 2) != 0;
    if (bEcho && answer.size() >= 32)
        std::memcpy(answer.data() + 24, g_LastQuery.data() + 40, 8);
    const int iPort = (pData[0] & 1) ? 123 : 124;
    pTime->ProcessPacket(&s_Listener, &s_Provider, "192.0.2.123", iPort, answer.data(), static_cast<int>(answer.size()),
                         nullptr);
    // A second copy of the same answer is never taken.
    pTime->ProcessPacket(&s_Listener, &s_Provider, "192.0.2.123", iPort, answer.data(), static_cast<int>(answer.size()),
                         nullptr);
    FUZZ_CHECK(g_iSyncs <= 1);
    if (g_iSyncs == 1)
    {
        FUZZ_CHECK(iPort == 123 && bEcho && answer.size() >= SNTP_PACKET_SIZE);
        const uint64_t ullReceive = ReadUInt64BE(answer.data() + 32);
        const uint64_t ullTransmit = ReadUInt64BE(answer.data() + 40);
        FUZZ_CHECK(ullTransmit >= ullReceive && g_ullMean >= ullReceive && g_ullMean <= ullTransmit);
        FUZZ_CHECK(pTime->IsSynchronized());
    }
    pTime->Disconnect();
    pTime->Release();
    return 0;
}
