/*
 * Converts a set of ids to and from sibling elements, and hands out ids one at a time, smallest
 * first.
 */
#include "records/DeviceIdSets.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

void XMLSyncIdSet(const char16_t* wszItemName, CXMLElement parent, bool bWrite, std::set<int32_t>& ids)
{
    TRACE_FRAME("XSIS");
    TRACE_WATCH(bWrite);
    if (bWrite)
    {
        // Old entries go first, or ids no longer in the set would stay in the element.
        parent.RemoveChildren(wszItemName);
        if (!parent.IsValid())
            return;
        DeclareProductNamespace(parent);
        for (int32_t iID : ids)
            parent.AddChild(wszItemName, nullptr).SetTextInt(iID);
        return;
    }
    // The set is replaced, not merged with what it held.
    ids.clear();
    WideStringView wsvItemName(wszItemName);
    for (CXMLElement child = parent.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        // Written sets come in ascending order: the end hint keeps a long one
        // linear to read.
        if (IsElementNamed(child, wsvItemName))
            ids.insert(ids.end(), WideStringToInt(child.GetNode()->m_wszText));
    }
}

void SyncDeviceIdSet(std::set<int32_t>& ids, CXMLElement parent, bool bWrite)
{
    XMLSyncIdSet(DEVICE_ID_ELEMENT, parent, bWrite, ids);
}

int32_t PopFirstDeviceId(std::set<int32_t>& ids)
{
    TRACE_FRAME("PFDI");
    if (ids.empty())
        return 0;
    // Copied before the erase, which ends the life of the element behind the iterator.
    int32_t iID = *ids.begin();
    ids.erase(ids.begin());
    return iID;
}
