#pragma once
// The link targets: an accepted link with caps small enough for the fuzzer
// to reach, fed a stream whole or in chunks.

#include "fuzz/FuzzSupport.h"
#include "messaging/context/tests/ContextTestSupport.h"

#include <string>

namespace fuzzlink
{
inline void UseSmallLimits(SAcceptedLink& link)
{
    SConnectionContextLimits limits;
    limits.m_uiMaxFrameBody = 512;
    limits.m_uiMaxInflatedMessage = 4096;
    limits.m_uiMaxXMLText = 2048;
    link.m_pContext->SetLimits(limits);
}

// The stream whole, or in chunks of 1 to uiMost bytes the seed picks, until
// it is used up or the link ends; true when the link ended.
inline bool Feed(SAcceptedLink& link, const std::string& strStream, uint8_t ucChunkSeed, bool bWhole, size_t uiMost)
{
    CChunkSizes chunks(ucChunkSeed);
    bool bEnded = false;
    for (size_t uiAt = 0; uiAt < strStream.size() && !bEnded;)
    {
        const size_t uiPiece = bWhole ? strStream.size() : chunks.Next(strStream.size() - uiAt, uiMost);
        bEnded = !link.Feed(strStream.substr(uiAt, uiPiece));
        uiAt += uiPiece;
    }
    return bEnded;
}
} // namespace fuzzlink
