// The monitors chain of routed commands and monitor messages.

#include "records/MonitorsChain.h"

#include "foundation/TraceFrame.h"

// On a false result *pIds keeps the ids read before the fault, so a caller must use the list only
// after true.
bool ParseMonitorsChain(WideStringView wsvChain, int32_t iMaxIds, std::vector<int32_t>* pIds)
{
    TRACE_FRAME("::PMC");
    if (pIds)
        pIds->clear();
    if (wsvChain.empty())
        return true;
    int32_t iCount = 0;
    size_t uiPosition = 0;
    for (;;)
    {
        int64_t llValue = 0;
        size_t uiDigits = 0;
        // Canonical decimal only: a leading zero would let two texts name
        // one id.
        if (uiPosition < wsvChain.size() && wsvChain[uiPosition] == u'0')
            return false;
        while (uiPosition < wsvChain.size() && wsvChain[uiPosition] >= u'0' && wsvChain[uiPosition] <= u'9')
        {
            llValue = llValue * 10 + (wsvChain[uiPosition] - u'0');
            // Checked after every digit, so llValue stays far below the 64-bit limit however long
            // the digit run is.
            if (llValue > INT32_MAX)
                return false;
            ++uiPosition;
            ++uiDigits;
        }
        if (uiDigits == 0 || llValue <= 0 || ++iCount > iMaxIds)
            return false;
        if (pIds)
            pIds->push_back(static_cast<int32_t>(llValue));
        if (uiPosition == wsvChain.size())
            return true;
        if (wsvChain[uiPosition] != u',')
            return false;
        // Another item must follow the comma: for "7," the next round finds no digit and the chain
        // is refused.
        ++uiPosition;
    }
}
