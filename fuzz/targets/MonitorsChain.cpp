// The "kzt:MonitorsChain" of commands and monitor messages from peers. The
// first input byte is the id cap, the rest the chain as UTF-16 units.

#include "records/MonitorsChain.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    CFuzzInput input(pData, uiSize);
    const int32_t iMax = input.TakeByte();
    std::u16string wsChain;
    while (input.Remaining() >= 2)
        wsChain.push_back(static_cast<char16_t>(input.TakeUInt16()));
    std::vector<int32_t> ids;
    const bool bValid = ParseMonitorsChain(wsChain, iMax, &ids);
    FUZZ_CHECK(bValid == ParseMonitorsChain(wsChain, iMax, nullptr));
    if (!bValid)
        return 0;
    FUZZ_CHECK(static_cast<int32_t>(ids.size()) <= iMax || wsChain.empty());
    // A valid chain is exactly its ids joined by commas.
    std::u16string wsJoined;
    for (size_t i = 0; i < ids.size(); ++i)
    {
        FUZZ_CHECK(ids[i] > 0);
        if (i)
            wsJoined += u',';
        const std::string sID = std::to_string(ids[i]);
        wsJoined.append(sID.begin(), sID.end());
    }
    FUZZ_CHECK(wsJoined == wsChain);
    return 0;
}
