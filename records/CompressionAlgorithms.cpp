/*
 * Looks up codec names, media kinds and payload types in the two constant tables, and converts
 * lists of codes to and from child elements holding names.
 */
#include "records/CompressionAlgorithms.h"

#include "foundation/TraceFrame.h"

namespace
{
// The row belongs to a constant table, so the pointer stays valid.
const SCompressionAlgorithmInfo* FindInfo(int32_t iCode)
{
    for (const SCompressionAlgorithmInfo& row : COMPRESSION_ALGORITHM_INFO)
    {
        if (row.m_iCode == iCode)
            return &row;
    }
    return nullptr;
}
}

const char16_t* GetCompressionAlgorithmName(int32_t iCode)
{
    return FindEnumName(COMPRESSION_ALGORITHM_NAMES, iCode);
}

int32_t GetCompressionAlgorithmMediaKind(int32_t iCode)
{
    const SCompressionAlgorithmInfo* pInfo = FindInfo(iCode);
    // caUndefined has a row with cmkNone, so it gets the same answer as an unknown code.
    return pInfo ? pInfo->m_iMediaKind : cmkNone;
}

int32_t GetCompressionAlgorithmPayloadType(int32_t iCode)
{
    const SCompressionAlgorithmInfo* pInfo = FindInfo(iCode);
    // The fallback is -1 because 0 is a real payload type, that of PCMU.
    return pInfo ? pInfo->m_iPayloadType : -1;
}

void XMLSyncCompressionAlgorithmList(const char16_t* wszEntryName, CXMLElement container, bool bWrite,
                                     std::vector<int32_t>& list)
{
    TRACE_FRAME("XSCAL");
    if (bWrite)
    {
        container.RemoveChildren(wszEntryName);
        if (!container.IsValid())
            return;
        DeclareProductNamespace(container);
        for (int32_t iCode : list)
        {
            // The child is added before the name is known and taken back if there is none: code 42
            // leaves nothing, while caUndefined is written as "Undefined".
            CXMLElement entry = container.AddChild(wszEntryName, nullptr);
            const char16_t* wszName = GetCompressionAlgorithmName(iCode);
            if (wszName)
                entry.SetText(wszName);
            else
                container.RemoveLastChild();
        }
        return;
    }
    // Reading replaces the list, keeping document order and repeats.
    list.clear();
    WideStringView wsvEntryName(wszEntryName);
    for (CXMLElement child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        int32_t iCode = 0;
        if (IsElementNamed(child, wsvEntryName) &&
            FindEnumValue(COMPRESSION_ALGORITHM_NAMES, child.GetNode()->m_wszText, iCode))
            list.push_back(iCode);
    }
}
