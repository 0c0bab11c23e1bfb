// The first bytes of an accepted link: the first byte picks the link's kind
// (binary or XML messages, RTMP, tracker, TLS, the older secure layer, else
// HTTP), as far as the server's plain and secure switches allow, and the
// rest goes to that kind's reader. The input is a switches byte (bit 0
// plain links allowed, bit 1 secure links allowed), a byte choosing the
// chunk sizes of the second run, then the stream. The stream is read whole
// and in chunks split at any point, the very first byte included: both give
// the same kind, the same dispatches and end the link alike. Beyond that: a
// plain kind is only taken when plain links are allowed, and a link refused
// is left unclassified.

#include "fuzz/LinkFuzzSupport.h"

#include <string>
#include <vector>

namespace
{
struct SRun
{
    std::vector<std::string> m_Events;
    int32_t m_iFormat = cfUnknown;
    bool m_bEnded = false;
};

SRun Run(const std::string& strStream, bool bPlain, bool bSecure, uint8_t ucChunkSeed, bool bWhole)
{
    CRecordingHub hub;
    hub.m_bPlain = bPlain;
    hub.m_bSecure = bSecure;
    SRun run;
    {
        SAcceptedLink link(hub);
        fuzzlink::UseSmallLimits(link);
        FUZZ_CHECK(link.m_pContext->m_cfConnectionFormat == cfUnknown);
        run.m_bEnded = fuzzlink::Feed(link, strStream, ucChunkSeed, bWhole, 17);
        run.m_iFormat = link.m_pContext->m_cfConnectionFormat;
    }
    FUZZ_CHECK(hub.m_Pool.GetUsedCount() == 0);
    run.m_Events = hub.Events();
    return run;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 8192)
        return 0;
    CFuzzInput input(pData, uiSize);
    const uint8_t bySwitches = input.TakeByte();
    const bool bPlain = bySwitches & 1;
    const bool bSecure = bySwitches & 2;
    const uint8_t ucChunkSeed = input.TakeByte();
    const std::string strStream(input.TakeRest());
    if (strStream.empty())
        return 0;
    const SRun whole = Run(strStream, bPlain, bSecure, ucChunkSeed, true);
    const SRun chunked = Run(strStream, bPlain, bSecure, ucChunkSeed, false);
    FUZZ_CHECK(whole.m_iFormat == chunked.m_iFormat);
    FUZZ_CHECK(whole.m_Events == chunked.m_Events);
    FUZZ_CHECK(whole.m_bEnded == chunked.m_bEnded);
    const uint8_t byFirst = static_cast<uint8_t>(strStream[0]);
    if (byFirst != 0x16 && byFirst != 0xCE)
    {
        // Nothing secure in between: the first byte is the kind.
        if (!bPlain)
        {
            FUZZ_CHECK(whole.m_iFormat == cfUnknown);
            FUZZ_CHECK(whole.m_bEnded);
        }
        else
            FUZZ_CHECK(whole.m_iFormat != cfUnknown);
    }
    else if (!bSecure)
    {
        FUZZ_CHECK(whole.m_iFormat == cfUnknown);
        FUZZ_CHECK(whole.m_bEnded);
    }
    return 0;
}
