// A peer's byte stream on a messaging link: binary frames (packets, plain or
// compressed XML messages) or XML text, with anything between. The input is
// one byte choosing the chunk sizes of the second run, then the stream. Small
// limits let the fuzzer reach them. The stream is read whole and in chunks:
// both give the same dispatches and end the link alike, and no pool packet
// is left in use.

#include "fuzz/LinkFuzzSupport.h"

#include <string>
#include <vector>

namespace
{
struct SRun
{
    std::vector<std::string> m_Events;
    bool m_bEnded = false;
};

SRun Run(const std::string& strStream, uint8_t ucChunkSeed, bool bWhole)
{
    CRecordingHub hub;
    SRun run;
    {
        SAcceptedLink link(hub);
        fuzzlink::UseSmallLimits(link);
        run.m_bEnded = fuzzlink::Feed(link, strStream, ucChunkSeed, bWhole, 23);
        FUZZ_CHECK(hub.m_Pool.GetUsedCount() == 0);
    }
    FUZZ_CHECK(hub.m_Pool.GetUsedCount() == 0);
    run.m_Events = hub.m_Events;
    return run;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 8192)
        return 0;
    CFuzzInput input(pData, uiSize);
    const uint8_t ucChunkSeed = input.TakeByte();
    const std::string strStream(input.TakeRest());
    const SRun whole = Run(strStream, ucChunkSeed, true);
    const SRun chunked = Run(strStream, ucChunkSeed, false);
    FUZZ_CHECK(whole.m_Events == chunked.m_Events);
    FUZZ_CHECK(whole.m_bEnded == chunked.m_bEnded);
    return 0;
}
