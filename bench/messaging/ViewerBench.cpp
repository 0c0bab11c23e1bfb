// Viewers in the hub: the memory an identified viewer costs beyond its idle
// link (10,000 viewers logged in on links without a transport), and the
// login itself (password digest, monitor channel, id) per second.

#include "foundation/RefCounted.h"
#include "live/MonitorChannels.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "records/AccessPermissionTables.h"
#include "records/MaintenanceMessage.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

namespace
{
constexpr int kViewers = 10000;

size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

struct SViewerBench
{
    CMessagingProtocolManagement* m_pHub = nullptr;
    std::vector<CMessagingConnectionContext*> m_Links;

    SViewerBench()
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->Initialize();
        CAccessPermissionTables* pTables = m_pHub->GetAccessPermissionTables();
        for (int i = 0; i < 100; ++i)
        {
            pTables->AddUserPasswordIfMissing(u"user" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26),
                                              u"secret");
            pTables->RaiseUserDeviceAccess(u"user" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26),
                                           1001, 3);
        }
        // Logins come from many addresses: no lockout takes part.
        m_pHub->SetViewerLimits(0, 0, 1000000, 1);
    }
    ~SViewerBench()
    {
        for (CMessagingConnectionContext* pLink : m_Links)
        {
            m_pHub->HandleContextTermination(pLink);
            pLink->ReleaseResources();
            pLink->Release();
        }
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }
    CMessagingConnectionContext* MakeLink(int i)
    {
        auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pLink->AddRef();
        const std::string address = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256);
        pLink->StartUDPConnectionProtocol(m_pHub, true, address.c_str(), address.c_str(), 40000, nullptr, nullptr,
                                          cfKztBinary);
        pLink->m_szReliableAddress = std::string(address);
        m_Links.push_back(pLink);
        return pLink;
    }
    bool Login(CMessagingConnectionContext* pLink, int i)
    {
        CMonitorIdentification identification;
        identification.UserName = u"user" + std::u16string(1, u'a' + i % 100 % 26) + std::u16string(1, u'a' + i % 100 / 26);
        identification.Password = u"secret";
        return m_pHub->HandleMonitorIdentification(pLink, identification, false);
    }
};

// Bytes per identified viewer beyond its idle link (the bound:
// under 2 KB).
void BM_IdentifiedViewerMemory(benchmark::State& state)
{
    for (auto _ : state)
    {
        SViewerBench bench;
        std::vector<CMessagingConnectionContext*> links;
        // An idle link has sent its opening messages: its send buffers
        // exist before anyone logs in on it.
        CXMLDocument opening;
        CXMLElement root = opening.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
        SMaintenanceMessage alive;
        alive.Type = mntNodeAttributes;
        alive.ApplicationName = u"viewer";
        alive.Write(root);
        for (int i = 0; i < kViewers; ++i)
        {
            links.push_back(bench.MakeLink(i));
            links.back()->SendXMLMessage(opening, 4);
        }
        const size_t uiBefore = HeapInUse();
        int iLoggedIn = 0;
        for (int i = 0; i < kViewers; ++i)
            iLoggedIn += bench.Login(links[static_cast<size_t>(i)], i) ? 1 : 0;
        const size_t uiAfter = HeapInUse();
        state.counters["viewers"] = iLoggedIn;
        state.counters["bytes_per_viewer"] =
            static_cast<double>(uiAfter > uiBefore ? uiAfter - uiBefore : 0) / std::max(iLoggedIn, 1);
    }
}
BENCHMARK(BM_IdentifiedViewerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One login after another on fresh links: digest check, channel, id.
void BM_ViewerLogin(benchmark::State& state)
{
    SViewerBench bench;
    int i = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        CMessagingConnectionContext* pLink = bench.MakeLink(i);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bench.Login(pLink, i));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewerLogin)->Iterations(5000)->Unit(benchmark::kMicrosecond);
} // namespace
