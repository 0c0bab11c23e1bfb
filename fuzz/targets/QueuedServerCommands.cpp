// Server commands from several links waiting for the storage thread, against
// the per-link cap. The input is a cap byte, then steps of one byte each: the
// low two bits pick a link (the last one is the server itself, a null link),
// the next bit admits a command or ends one, and a step with the top bits
// all set moves the cap to a byte of its own. Beyond "no crash": a link never
// has more than the cap waiting, the counts match a model of them, and the
// server's own commands are always admitted.

#include "fuzz/FuzzSupport.h"
#include "transfer/QueuedServerCommands.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    CFuzzInput input(pData, uiSize);
    CQueuedServerCommandsCount counts;
    int32_t iLimit = DEFAULT_MAX_QUEUED_SERVER_COMMANDS;
    const int32_t iFirst = static_cast<int8_t>(input.TakeByte());
    counts.SetLimit(iFirst);
    if (iFirst >= 1)
        iLimit = iFirst;
    FUZZ_CHECK(counts.GetLimit() == iLimit);
    std::array<int, 3> links{};
    std::array<int32_t, 3> model{};
    while (!input.IsEmpty())
    {
        const uint8_t byStep = input.TakeByte();
        if ((byStep & 0xF0) == 0xF0)
        {
            // A setting change while commands wait: the cap applies to the
            // next admission, the waiting ones stay.
            const int32_t iNew = static_cast<int8_t>(input.TakeByte());
            counts.SetLimit(iNew);
            if (iNew >= 1)
                iLimit = iNew;
            FUZZ_CHECK(counts.GetLimit() == iLimit);
            continue;
        }
        const size_t uiLink = byStep & 3;
        const void* pLink = uiLink < 3 ? static_cast<const void*>(&links[uiLink]) : nullptr;
        if (byStep & 4)
        {
            const bool bAdmitted = counts.Admit(pLink);
            if (!pLink)
            {
                FUZZ_CHECK(bAdmitted);
                continue;
            }
            FUZZ_CHECK(bAdmitted == (model[uiLink] < iLimit));
            if (bAdmitted)
                ++model[uiLink];
        }
        else
        {
            counts.Done(pLink);
            if (pLink && model[uiLink] > 0)
                --model[uiLink];
        }
        for (size_t i = 0; i < 3; ++i)
            FUZZ_CHECK(counts.GetCount(&links[i]) == model[i]);
        FUZZ_CHECK(counts.GetCount(nullptr) == 0);
    }
    return 0;
}
