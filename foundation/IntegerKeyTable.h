#pragma once
// A hash table from 32-bit integer keys (device ids and the like) to small
// values (pointers), for lookups made per packet: one probe usually touches
// one cache line, where an ordered map walks a dozen nodes. Open addressing
// with linear probing, at most half full; an erase shifts the following
// entries back, so no tombstones pile up. Not synchronised: the owner guards
// it as it guards the container the table indexes.

#include "foundation/TraceFrame.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

template <typename TValue>
class CIntegerKeyTable
{
    static_assert(std::is_trivially_copyable_v<TValue>, "values are copied freely");

public:
    // The value of the key, null when absent. Valid until the next change.
    TValue* Find(int32_t iKey) noexcept
    {
        if (m_uiCount == 0)
            return nullptr;
        for (size_t uiSlot = SlotOf(iKey);; uiSlot = (uiSlot + 1) & m_uiMask)
        {
            SEntry& entry = m_Entries[uiSlot];
            if (!entry.m_bUsed)
                return nullptr;
            if (entry.m_iKey == iKey)
                return &entry.m_Value;
        }
    }
    const TValue* Find(int32_t iKey) const noexcept { return const_cast<CIntegerKeyTable*>(this)->Find(iKey); }

    // Adds the key or replaces its value.
    void Insert(int32_t iKey, TValue value)
    {
        TRACE_FRAME("IKT::Insert");
        if ((m_uiCount + 1) * 2 > m_Entries.size())
            Grow();
        for (size_t uiSlot = SlotOf(iKey);; uiSlot = (uiSlot + 1) & m_uiMask)
        {
            SEntry& entry = m_Entries[uiSlot];
            if (!entry.m_bUsed)
            {
                entry = SEntry{{iKey, true, value}};
                ++m_uiCount;
                return;
            }
            if (entry.m_iKey == iKey)
            {
                entry.m_Value = value;
                return;
            }
        }
    }

    // True when the key was there.
    bool Erase(int32_t iKey) noexcept
    {
        TRACE_FRAME("IKT::Erase");
        if (m_uiCount == 0)
            return false;
        size_t uiHole = SlotOf(iKey);
        for (;; uiHole = (uiHole + 1) & m_uiMask)
        {
            if (!m_Entries[uiHole].m_bUsed)
                return false;
            if (m_Entries[uiHole].m_iKey == iKey)
                break;
        }
        // Entries after the hole whose home slot does not lie between the
        // hole and themselves move back into it, so every probe run stays
        // unbroken.
        for (size_t uiNext = (uiHole + 1) & m_uiMask; m_Entries[uiNext].m_bUsed; uiNext = (uiNext + 1) & m_uiMask)
        {
            const size_t uiHome = SlotOf(m_Entries[uiNext].m_iKey);
            const size_t uiFromHome = (uiNext - uiHome) & m_uiMask;
            const size_t uiFromHole = (uiNext - uiHole) & m_uiMask;
            if (uiFromHome >= uiFromHole)
            {
                m_Entries[uiHole] = m_Entries[uiNext];
                uiHole = uiNext;
            }
        }
        m_Entries[uiHole].m_bUsed = false;
        --m_uiCount;
        return true;
    }

    void Clear() noexcept
    {
        m_Entries.clear();
        m_uiMask = 0;
        m_uiCount = 0;
    }

    size_t GetCount() const noexcept { return m_uiCount; }

private:
    struct SEntryFields
    {
        int32_t m_iKey;
        bool m_bUsed;
        TValue m_Value;
    };
    // An entry whose size is a power of two up to a cache line (64 bytes) is
    // aligned to its size: no lookup reads two lines for one entry.
    static constexpr size_t ENTRY_ALIGNMENT = std::has_single_bit(sizeof(SEntryFields)) && sizeof(SEntryFields) <= 64
                                                  ? sizeof(SEntryFields)
                                                  : alignof(SEntryFields);
    struct alignas(ENTRY_ALIGNMENT) SEntry : SEntryFields
    {
    };

    size_t SlotOf(int32_t iKey) const noexcept
    {
        // Multiplicative hashing: consecutive ids spread over the table.
        const uint64_t uiHash = static_cast<uint64_t>(static_cast<uint32_t>(iKey)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(uiHash >> 32) & m_uiMask;
    }

    void Grow()
    {
        TRACE_FRAME("IKT::Grow");
        std::vector<SEntry> old;
        old.swap(m_Entries);
        const size_t uiSize = old.empty() ? 16 : old.size() * 2;
        m_Entries.assign(uiSize, SEntry{{0, false, TValue{}}});
        m_uiMask = uiSize - 1;
        m_uiCount = 0;
        for (const SEntry& entry : old)
            if (entry.m_bUsed)
                Insert(entry.m_iKey, entry.m_Value);
    }

    std::vector<SEntry> m_Entries;
    size_t m_uiMask = 0;
    size_t m_uiCount = 0;
};
