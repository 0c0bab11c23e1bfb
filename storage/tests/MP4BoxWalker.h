#pragma once
// Takes an MP4 file apart into its box tree for the writer's tests: sizes of
// 32 and 64 bits, the containers the recordings use, and the fields the
// tests look at read big-endian out of a box's content.

#include "foundation/ByteOrder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mp4_walker
{
struct SBox
{
    std::string m_Type;
    uint64_t m_ullOffset = 0;     // of the box header in the file
    uint64_t m_ullSize = 0;       // whole box
    uint32_t m_uiHeaderSize = 8;  // 8 or 16
    std::vector<uint8_t> m_Content; // for leaf boxes
    std::vector<SBox> m_Children;

    // The first descendant along a path of types, e.g. "trak/mdia/mdhd";
    // null when missing.
    const SBox* Find(const std::string& sPath) const
    {
        const size_t uiSlash = sPath.find('/');
        const std::string sFirst = sPath.substr(0, uiSlash);
        for (const SBox& child : m_Children)
            if (child.m_Type == sFirst)
            {
                if (uiSlash == std::string::npos)
                    return &child;
                if (const SBox* pFound = child.Find(sPath.substr(uiSlash + 1)))
                    return pFound;
            }
        return nullptr;
    }
    std::vector<const SBox*> All(const std::string& sType) const
    {
        std::vector<const SBox*> found;
        for (const SBox& child : m_Children)
            if (child.m_Type == sType)
                found.push_back(&child);
        return found;
    }
    uint32_t U8(size_t uiAt) const { return uiAt < m_Content.size() ? m_Content[uiAt] : 0xFFFFFFFF; }
    uint32_t U16(size_t uiAt) const { return uiAt + 2 <= m_Content.size() ? ReadUInt16BE(&m_Content[uiAt]) : 0xFFFFFFFF; }
    uint32_t U32(size_t uiAt) const { return uiAt + 4 <= m_Content.size() ? ReadUInt32BE(&m_Content[uiAt]) : 0xFFFFFFFF; }
    uint64_t U64(size_t uiAt) const { return uiAt + 8 <= m_Content.size() ? ReadUInt64BE(&m_Content[uiAt]) : ~0ull; }
    std::string Text(size_t uiAt, size_t uiCount) const
    {
        return uiAt + uiCount <= m_Content.size()
                   ? std::string(m_Content.begin() + static_cast<std::ptrdiff_t>(uiAt),
                                 m_Content.begin() + static_cast<std::ptrdiff_t>(uiAt + uiCount))
                   : std::string();
    }
};

inline bool IsContainer(const std::string& sType)
{
    static const char* const aszContainers[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "udta"};
    for (const char* sz : aszContainers)
        if (sType == sz)
            return true;
    return false;
}

// Boxes of the byte range; false when a box runs past its parent or has an
// impossible size. Leaf contents are copied, except "mdat" (too large).
inline bool WalkBoxes(const uint8_t* pData, uint64_t ullBegin, uint64_t ullEnd, std::vector<SBox>& boxes)
{
    uint64_t ullAt = ullBegin;
    while (ullAt < ullEnd)
    {
        if (ullEnd - ullAt < 8)
            return false;
        SBox box;
        box.m_ullOffset = ullAt;
        box.m_ullSize = ReadUInt32BE(pData + ullAt);
        box.m_Type.assign(reinterpret_cast<const char*>(pData + ullAt + 4), 4);
        if (box.m_ullSize == 1)
        {
            if (ullEnd - ullAt < 16)
                return false;
            box.m_ullSize = ReadUInt64BE(pData + ullAt + 8);
            box.m_uiHeaderSize = 16;
        }
        else if (box.m_ullSize == 0)
            box.m_ullSize = ullEnd - ullAt;
        if (box.m_ullSize < box.m_uiHeaderSize || box.m_ullSize > ullEnd - ullAt)
            return false;
        const uint64_t ullContent = ullAt + box.m_uiHeaderSize;
        const uint64_t ullBoxEnd = ullAt + box.m_ullSize;
        if (IsContainer(box.m_Type))
        {
            if (!WalkBoxes(pData, ullContent, ullBoxEnd, box.m_Children))
                return false;
        }
        else if (box.m_Type != "mdat")
            box.m_Content.assign(pData + ullContent, pData + ullBoxEnd);
        boxes.push_back(std::move(box));
        ullAt = ullBoxEnd;
    }
    return true;
}

// The file as one root box whose children are the top-level boxes.
inline bool WalkFile(const std::vector<uint8_t>& file, SBox& root)
{
    root = SBox();
    root.m_Type = "file";
    root.m_ullSize = file.size();
    return WalkBoxes(file.data(), 0, file.size(), root.m_Children);
}

// The sample entry's child boxes ("avcC", "esds"): they follow the fixed
// fields of the entry (78 bytes for video, 28 for audio).
inline bool WalkSampleEntry(const SBox& stsd, SBox& entry)
{
    std::vector<SBox> entries;
    if (stsd.m_Content.size() < 8 || !WalkBoxes(stsd.m_Content.data(), 8, stsd.m_Content.size(), entries) ||
        entries.size() != 1)
        return false;
    entry = entries[0];
    const size_t uiFixed = entry.m_Type == "mp4a" ? 28 : 78;
    if (entry.m_Content.size() < uiFixed)
        return false;
    return WalkBoxes(entry.m_Content.data(), uiFixed, entry.m_Content.size(), entry.m_Children);
}

// "stts" as (count, delta) pairs.
inline std::vector<std::pair<uint32_t, uint32_t>> TimeToSample(const SBox& stts)
{
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    const uint32_t uiCount = stts.U32(4);
    for (uint32_t i = 0; i < uiCount && 8 + i * 8 + 8 <= stts.m_Content.size(); ++i)
        entries.emplace_back(stts.U32(8 + i * 8), stts.U32(12 + i * 8));
    return entries;
}

// A table of 32-bit entries after version, flags and count ("stss",
// "stco"); "stsz" has its sample size field before the count.
inline std::vector<uint32_t> Table32(const SBox& box, size_t uiCountAt = 4)
{
    std::vector<uint32_t> values;
    const uint32_t uiCount = box.U32(uiCountAt);
    for (uint32_t i = 0; i < uiCount && uiCountAt + 4 + i * 4 + 4 <= box.m_Content.size(); ++i)
        values.push_back(box.U32(uiCountAt + 4 + i * 4));
    return values;
}
} // namespace mp4_walker
