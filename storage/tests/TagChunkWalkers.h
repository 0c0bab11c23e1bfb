#pragma once
// Independent readers of the FLV and RIFF (AVI) layouts for the writer tests:
// they check every size field against the bytes and give the tags and chunks
// back for the tests to compare with what was fed. Written from the formats
// alone, sharing no code with the writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tag_chunk_walkers
{
using Bytes = std::vector<uint8_t>;

inline uint32_t BE(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | b[at + size_t(i)];
    return v;
}

inline uint32_t LE(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | b[at + size_t(i)];
    return v;
}

struct SFLVTag
{
    size_t offset = 0; // of the tag header
    uint8_t type = 0;
    uint32_t dataSize = 0;
    uint32_t timestamp = 0; // milliseconds, extended byte included
    Bytes content;
};

struct SFLVFile
{
    uint8_t flags = 0;
    std::vector<SFLVTag> tags;
    std::string error; // empty when the whole file was walked cleanly
};

// The header, then tags each followed by its size, up to the end of the data.
inline SFLVFile WalkFLV(const Bytes& data)
{
    SFLVFile file;
    if (data.size() < 13 || data[0] != 'F' || data[1] != 'L' || data[2] != 'V' || data[3] != 1)
    {
        file.error = "no FLV header";
        return file;
    }
    file.flags = data[4];
    if (BE(data, 5, 4) != 9 || BE(data, 9, 4) != 0)
    {
        file.error = "header size fields";
        return file;
    }
    size_t at = 13;
    while (at < data.size())
    {
        if (data.size() - at < 15)
        {
            file.error = "cut tag header at " + std::to_string(at);
            return file;
        }
        SFLVTag tag;
        tag.offset = at;
        tag.type = data[at];
        tag.dataSize = BE(data, at + 1, 3);
        tag.timestamp = BE(data, at + 4, 3) | (uint32_t(data[at + 7]) << 24);
        if (BE(data, at + 8, 3) != 0)
        {
            file.error = "stream id not 0 at " + std::to_string(at);
            return file;
        }
        if (data.size() - at - 15 < tag.dataSize)
        {
            file.error = "cut tag content at " + std::to_string(at);
            return file;
        }
        tag.content.assign(data.begin() + std::ptrdiff_t(at + 11), data.begin() + std::ptrdiff_t(at + 11 + tag.dataSize));
        if (BE(data, at + 11 + tag.dataSize, 4) != tag.dataSize + 11)
        {
            file.error = "previous tag size wrong after tag at " + std::to_string(at);
            return file;
        }
        at += 15 + tag.dataSize;
        file.tags.push_back(std::move(tag));
    }
    return file;
}

// The NAL units of an AVC video tag's content (after its 5-byte prefix),
// each read by its 4-byte length; false when the lengths do not tile the
// content exactly.
inline bool SplitLengthPrefixed(const Bytes& content, size_t start, std::vector<Bytes>& units)
{
    size_t at = start;
    while (at < content.size())
    {
        if (content.size() - at < 4)
            return false;
        const uint32_t length = BE(content, at, 4);
        at += 4;
        if (length == 0 || content.size() - at < length)
            return false;
        units.emplace_back(content.begin() + std::ptrdiff_t(at), content.begin() + std::ptrdiff_t(at + length));
        at += length;
    }
    return true;
}

struct SRiffChunk
{
    size_t offset = 0; // of the id
    std::string id;     // "RIFF", "LIST" or a chunk id
    std::string listType; // for RIFF and LIST
    uint32_t size = 0;
    std::vector<SRiffChunk> children; // for RIFF and LIST
    size_t DataOffset() const { return offset + 8; }

    const SRiffChunk* Find(const std::string& name) const
    {
        for (const SRiffChunk& child : children)
            if (child.id == name || ((child.id == "LIST" || child.id == "RIFF") && child.listType == name))
                return &child;
        return nullptr;
    }
    std::vector<const SRiffChunk*> FindAll(const std::string& name) const
    {
        std::vector<const SRiffChunk*> found;
        for (const SRiffChunk& child : children)
            if (child.id == name || ((child.id == "LIST" || child.id == "RIFF") && child.listType == name))
                found.push_back(&child);
        return found;
    }
};

struct SRiffFile
{
    SRiffChunk root;
    std::string error;
};

inline bool WalkRiffChildren(const Bytes& data, size_t from, size_t end, SRiffChunk& parent, std::string& error)
{
    size_t at = from;
    while (at < end)
    {
        if (end - at < 8)
        {
            error = "cut chunk header at " + std::to_string(at);
            return false;
        }
        SRiffChunk chunk;
        chunk.offset = at;
        chunk.id.assign(reinterpret_cast<const char*>(&data[at]), 4);
        chunk.size = LE(data, at + 4, 4);
        if (end - at - 8 < chunk.size)
        {
            error = "chunk " + chunk.id + " at " + std::to_string(at) + " runs past its parent";
            return false;
        }
        if (chunk.id == "LIST")
        {
            if (chunk.size < 4)
            {
                error = "list too short at " + std::to_string(at);
                return false;
            }
            chunk.listType.assign(reinterpret_cast<const char*>(&data[at + 8]), 4);
            if (!WalkRiffChildren(data, at + 12, at + 8 + chunk.size, chunk, error))
                return false;
        }
        at += 8 + chunk.size;
        if (chunk.size % 2)
        {
            if (at >= end || data[at] != 0)
            {
                error = "missing pad byte after " + chunk.id + " at " + std::to_string(chunk.offset);
                return false;
            }
            ++at;
        }
        parent.children.push_back(std::move(chunk));
    }
    return true;
}

// One RIFF list covering the whole data exactly.
inline SRiffFile WalkRiff(const Bytes& data)
{
    SRiffFile file;
    if (data.size() < 12 || std::string(data.begin(), data.begin() + 4) != "RIFF")
    {
        file.error = "no RIFF header";
        return file;
    }
    file.root.id = "RIFF";
    file.root.size = LE(data, 4, 4);
    file.root.listType.assign(data.begin() + 8, data.begin() + 12);
    if (size_t(file.root.size) + 8 != data.size())
    {
        file.error = "RIFF size " + std::to_string(file.root.size) + " for a file of " + std::to_string(data.size());
        return file;
    }
    WalkRiffChildren(data, 12, data.size(), file.root, file.error);
    return file;
}

inline Bytes ChunkData(const Bytes& data, const SRiffChunk& chunk)
{
    return Bytes(data.begin() + std::ptrdiff_t(chunk.DataOffset()),
                 data.begin() + std::ptrdiff_t(chunk.DataOffset() + chunk.size));
}
} // namespace tag_chunk_walkers
