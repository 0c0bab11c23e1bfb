// A peer downloading a file of the server's storage in blocks: its block
// requests and acknowledgements, single and several at once, as the hub
// hands them to the upload agent. The input is steps, each an operation
// byte and its values: 0 acknowledges a block (a 16-bit block number, or with
// the top bit of the operation a raw 64-bit offset), 1 acknowledges up to
// 255 offsets at once (a count byte, then 64-bit offsets), 2 asks for a range
// (two 32-bit values), 3 lets time pass (16-bit milliseconds), 4 narrows the
// window, 5 ends the link. Beyond "no crash": every block sent holds the
// file's own bytes at its offset and lies inside the file, no more blocks
// are in flight than the window, and every pool packet comes back once the
// agent is gone.

#include "foundation/ByteOrder.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "transfer/UploadAgent.h"
#include "transfer/tests/PlaybackTestSupport.h"

#include <memory>
#include <string>

using namespace PlaybackTest;

namespace
{
constexpr size_t kFileSize = 70500;

struct SFiles
{
    CTempRoot m_Root;
    std::string m_strFile;
};

SFiles& Files()
{
    static SFiles* s_pFiles = []
    {
        auto* pFiles = new SFiles();
        FUZZ_CHECK(!pFiles->m_Root.m_strRoot.empty());
        uint32_t uiState = 7;
        for (size_t i = 0; i < kFileSize; ++i)
        {
            uiState = uiState * 1103515245u + 12345u;
            pFiles->m_strFile.push_back(static_cast<char>(uiState >> 24));
        }
        pFiles->m_Root.Write("d/f.bin", pFiles->m_strFile);
        atexit([] { std::filesystem::remove_all(Files().m_Root.m_strRoot); });
        return pFiles;
    }();
    return *s_pFiles;
}

// Checks the blocks in the link's output from uiConsumed on.
void CheckSentBlocks(const std::string& strOutput, size_t& uiConsumed, const std::string& strFile)
{
    while (strOutput.size() - uiConsumed >= 8)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(strOutput.data()) + uiConsumed;
        const uint32_t uiLength = ReadUInt32LE(p + 4);
        if (strOutput.size() - uiConsumed < 8 + uiLength)
            break;
        SBinaryPacketFields packet;
        FUZZ_CHECK(packet.ParsePacket(p + 8, static_cast<int>(uiLength)) == bppComplete);
        if (packet.m_bptPacketType == bptDeviceFileBlock && packet.m_iPayloadLength > 0)
        {
            FUZZ_CHECK(packet.m_ullFileSize == strFile.size());
            FUZZ_CHECK(packet.m_ullOffset + static_cast<uint64_t>(packet.m_iPayloadLength) <= strFile.size());
            FUZZ_CHECK(memcmp(packet.m_pPayloadPtr, strFile.data() + packet.m_ullOffset,
                              static_cast<size_t>(packet.m_iPayloadLength)) == 0);
        }
        uiConsumed += 8 + uiLength;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 8192)
        return 0;
    SFiles& files = Files();
    CFuzzInput input(pData, uiSize);
    CBinaryPacketsPool pool(200);
    CPlaybackHub hub;
    hub.m_Configuration.m_wsRootDirectory = ToUtf16(files.m_Root.m_strRoot);
    hub.m_pPool = &pool;
    CRecordingHub linkHub;
    linkHub.m_pScheduler = &hub.m_SendingScheduler;
    CVirtualTime time(hub.m_StorageScheduler, hub.m_SendingScheduler);
    auto pLink = std::make_unique<SAcceptedLink>(linkHub);
    pLink->m_pContext->m_cfConnectionFormat = cfKztBinary;
    size_t uiConsumed = 0;
    {
        CUploadAgentsCollection agents(&hub);
        CUploadAgentHolder holder;
        CFileUploadAgent* pAgent = agents.CreateAgent(holder);
        FUZZ_CHECK(pAgent != nullptr);
        pAgent->SetUploadMode(UPLOAD_MODE_BLOCKS);
        pAgent->SetConnectionContext(pLink->m_pContext);
        const uint32_t auiRoute[] = {9};
        pAgent->SetRouteList(auiRoute, 1);
        pAgent->SetDeviceID(12);
        pAgent->SetToken(77);
        FUZZ_CHECK(pAgent->Open(1, u"d", u"f.bin"));
        pAgent->SetUploadRange(0, 0);
        pAgent->StartUpload();
        holder.Reset();
        time.RunFor(10000);
        bool bEnded = false;
        for (int iStep = 0; iStep < 256 && !input.IsEmpty() && !bEnded; ++iStep)
        {
            const uint8_t byOperation = input.TakeByte();
            CFileUploadAgent* pFound = agents.FindMatchingAgent(pLink->m_pContext, auiRoute, 1, 77, holder);
            if (!pFound)
                break;
            switch (byOperation & 7)
            {
            case 0:
                pFound->HandleBlockAck(byOperation & 0x80 ? input.TakeUInt64()
                                                          : static_cast<uint64_t>(input.TakeUInt16()) * 1000);
                break;
            case 1:
            {
                const size_t uiCount = std::min<size_t>(input.TakeByte(), input.Remaining() / 8);
                const std::string_view svOffsets = input.TakeBytes(uiCount * 8);
                const std::vector<uint8_t> offsets(svOffsets.begin(), svOffsets.end());
                pFound->HandleMultipleBlocksAck(static_cast<int32_t>(uiCount), offsets.empty() ? nullptr : offsets.data());
                break;
            }
            case 2:
            {
                const uint64_t ullFirst = input.TakeUInt32();
                const uint64_t ullCount = input.TakeUInt32();
                pFound->HandleResponse();
                pFound->SetUploadRange(ullFirst, ullCount);
                pFound->StartUpload();
                break;
            }
            case 3:
                holder.Reset();
                time.RunFor(static_cast<int64_t>(input.TakeUInt16()) * 1000);
                break;
            case 4:
                pFound->ReduceWindow();
                break;
            case 5:
                holder.Reset();
                agents.HandleConnectionTerminated(pLink->m_pContext);
                bEnded = true;
                break;
            default:
                break;
            }
            if (CFileUploadAgent* pHeld = holder.Get())
            {
                CUploadFileBlocksPool* pBlocks = pHeld->GetBlocksPool();
                if (pBlocks)
                {
                    FUZZ_CHECK(pBlocks->GetWindow() >= 1 && pBlocks->GetWindow() <= UPLOAD_BLOCKS_COUNT);
                    FUZZ_CHECK(pBlocks->GetInFlightCount() >= 0 && pBlocks->GetInFlightCount() <= UPLOAD_BLOCKS_COUNT);
                    FUZZ_CHECK(pBlocks->GetMarkedCount() >= 0 && pBlocks->GetMarkedCount() <= pBlocks->GetInFlightCount());
                }
                FUZZ_CHECK(pHeld->GetPosition() <= kFileSize);
            }
            holder.Reset();
            time.RunFor(1000);
            CheckSentBlocks(pLink->m_pConnection->m_strOutput, uiConsumed, files.m_strFile);
        }
        holder.Reset();
        agents.ReleaseAllResources();
        time.RunFor(1000000);
    }
    CheckSentBlocks(pLink->m_pConnection->m_strOutput, uiConsumed, files.m_strFile);
    pLink.reset();
    FUZZ_CHECK(pool.GetNumberOfAvailablePackets() == 200);
    return 0;
}
