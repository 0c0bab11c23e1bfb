// A peer's byte stream on an HTTP link: request lines, headers, bodies,
// RTSP lines and anything between. The input is one byte choosing the chunk
// sizes of the second run, then the stream. The stream is read whole and in
// chunks: both give the same dispatches and end the link alike (a line past
// the line cap too, which is lost whole however it was split), and neither
// holds a body or a line past its cap.

#include "fuzz/FuzzSupport.h"
#include "messaging/context/tests/ContextTestSupport.h"

#include <string>
#include <vector>

namespace
{
constexpr int64_t kLargestAllowed = 6000;

class CHttpFuzzHub : public CRecordingHub
{
public:
    bool HandleHTTPGet(CMessagingConnectionContext* pContext, const std::string& url, bool bSendBody) override
    {
        Check(pContext);
        Record(std::string(bSendBody ? "GET " : "HEAD ") + url);
        return true;
    }
    bool HandleHTTPPost(CMessagingConnectionContext* pContext, const std::string& url, const uint8_t* pBody,
                        int32_t iLength) override
    {
        Check(pContext);
        FUZZ_CHECK(iLength >= 0);
        FUZZ_CHECK(pBody || iLength == 0);
        Record("POST " + url + " " + (pBody ? std::string(reinterpret_cast<const char*>(pBody), size_t(iLength)) : "-"));
        return true;
    }
    bool DispatchWebExtensionRequest(CMessagingConnectionContext*, const std::string& url, int64_t llLength) override
    {
        Record("large " + url);
        return llLength <= kLargestAllowed;
    }
    bool HandleRTSPRequest(CMessagingConnectionContext*, int32_t iMethod, const std::string& url) override
    {
        FUZZ_CHECK(iMethod >= 1 && iMethod <= 8);
        Record("RTSP " + std::to_string(iMethod) + " " + url);
        return true;
    }
    static void Check(CMessagingConnectionContext* pContext)
    {
        const SHTTPRequest& request = *pContext->m_pHttpRequest;
        FUZZ_CHECK(request.m_Body.size() <= size_t(std::max<int64_t>(4096, kLargestAllowed)));
        FUZZ_CHECK(request.m_iHeaderLines <= 101);
    }
};

struct SRun
{
    std::vector<std::string> m_Events;
    std::string m_strOutput;
    bool m_bEnded = false;
};

SRun Run(const std::string& strStream, uint8_t ucChunkSeed, bool bWhole)
{
    CHttpFuzzHub hub;
    SRun run;
    SAcceptedLink link(hub);
    link.m_pContext->m_cfConnectionFormat = cfHttp;
    CChunkSizes chunks(ucChunkSeed);
    size_t uiAt = 0;
    while (uiAt < strStream.size() && !run.m_bEnded)
    {
        const size_t uiPiece = bWhole ? strStream.size() : chunks.Next(strStream.size() - uiAt, 29);
        link.m_pConnection->Arrive(strStream.substr(uiAt, uiPiece));
        {
            CMutualExclusionLock lock(link.m_pContext->m_mxStep);
            run.m_bEnded = !link.m_pContext->ReadHTTPConnection();
        }
        if (link.m_pContext->m_pHttpRequest)
        {
            FUZZ_CHECK(link.m_pContext->m_pHttpRequest->m_strLine.size() <= size_t(HTTP_MAX_LINE));
            FUZZ_CHECK(link.m_pContext->m_pHttpRequest->m_Body.size() <= size_t(kLargestAllowed));
        }
        uiAt += uiPiece;
    }
    run.m_Events = hub.Events();
    run.m_strOutput = link.m_pConnection->m_strOutput;
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 16384)
        return 0;
    CFuzzInput input(pData, uiSize);
    const uint8_t ucChunkSeed = input.TakeByte();
    const std::string strStream(input.TakeRest());
    const SRun whole = Run(strStream, ucChunkSeed, true);
    const SRun chunked = Run(strStream, ucChunkSeed, false);
    FUZZ_CHECK(whole.m_Events == chunked.m_Events);
    FUZZ_CHECK(whole.m_bEnded == chunked.m_bEnded);
    FUZZ_CHECK(whole.m_strOutput == chunked.m_strOutput);
    return 0;
}
