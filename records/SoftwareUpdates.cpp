/*
 * Syncs the software updates settings with their XML element and finds the identification block
 * inside an update file. Write and Read both go through one Sync routine, so the two directions
 * cannot drift apart. The file search reads in chunks, looks for the marker in each and carries
 * the tail over, so a block cut by a chunk border is still found. Application type, platform and
 * version are then taken from fixed offsets behind the marker.
 */
#include "records/SoftwareUpdates.h"

#include "foundation/ByteOrder.h"
#include "foundation/FileAccess.h"
#include "foundation/TraceFrame.h"
#include "records/MaintenanceMessage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// The bytes carried from one read to the next, where a block may start.
constexpr size_t CARRY_SIZE = UPDATE_FILE_BLOCK_SIZE - 1;

// The first position below uiEnd where the marker starts; uiEnd when none.
size_t FindMarker(const uint8_t* pBuffer, size_t uiEnd)
{
    // Looks for the marker's first byte with memchr and compares the rest only there. That
    // comparison may read past uiEnd, so the caller must keep a whole block behind each start.
    size_t uiPosition = 0;
    while (uiPosition < uiEnd)
    {
        const void* pFound = std::memchr(pBuffer + uiPosition, UPDATE_FILE_MARKER[0], uiEnd - uiPosition);
        if (!pFound)
            return uiEnd;
        uiPosition = static_cast<size_t>(static_cast<const uint8_t*>(pFound) - pBuffer);
        // The block behind a start below uiEnd lies wholly in the buffer.
        if (std::memcmp(pBuffer + uiPosition + 1, UPDATE_FILE_MARKER + 1, sizeof(UPDATE_FILE_MARKER) - 1) == 0)
            return uiPosition;
        ++uiPosition;
    }
    return uiEnd;
}
}

void CSoftwareUpdatesConfiguration::Write(CXMLElement parent)
{
    TRACE_FRAME("SUC::W");
    CXMLElement element = AddRecordElement(parent, SOFTWARE_UPDATES_CONFIG_ELEMENT);
    if (element.IsValid())
        Sync(element, true);
}

// True means only that the element was valid: its name is not checked, and fields without a child
// keep their values.
bool CSoftwareUpdatesConfiguration::Read(CXMLElement element)
{
    TRACE_FRAME("SUC::R");
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

void CSoftwareUpdatesConfiguration::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("SUC::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    XMLSyncElementValue(element, u"kzt:RootDirectory", bWrite, RootDirectory);
    XMLSyncElementValue(element, u"kzt:EnableSoftwareUpdates", bWrite, EnableSoftwareUpdates);
}

bool FindApplicationTypeByName(WideStringView wsvName, int32_t& iApplicationType)
{
    return FindEnumValue(APPLICATION_TYPE_NAMES, wsvName, iApplicationType);
}

bool FindPlatformByName(WideStringView wsvName, int32_t& iPlatform)
{
    return FindEnumValue(PLATFORM_NAMES, wsvName, iPlatform);
}

// The three outputs are set only when ufiFound is returned.
int32_t ReadUpdateFileIdentification(WideStringView wsvPath, int32_t& iApplicationType, int32_t& iPlatform,
                                     uint32_t& uiVersion, size_t uiReadSize)
{
    TRACE_FRAME("RUFI");
    TRACE_WATCH(uiReadSize);
    CFileAccess file;
    if (!file.Open(wsvPath, FILE_MODE_READ, true))
        return ufiCannotOpen;
    uint64_t ullUnread = file.GetSize();
    TRACE_WATCH(ullUnread);
    if (ullUnread < static_cast<uint64_t>(UPDATE_FILE_BLOCK_SIZE))
        return ufiNoBlock;

    // The buffer holds the carried bytes and a read of at least one byte.
    uiReadSize = std::clamp<size_t>(uiReadSize, UPDATE_FILE_BLOCK_SIZE, INT32_MAX);
    // The INT32_MAX limit above keeps each read length within the int that Read is given. A small
    // file gets a buffer of just its own size.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(ullUnread, uiReadSize)));
    uint8_t* pBuffer = buffer.data();
    size_t uiCarry = 0;
    while (ullUnread > 0)
    {
        size_t uiWanted = static_cast<size_t>(std::min<uint64_t>(buffer.size() - uiCarry, ullUnread));
        int iRead = file.Read(pBuffer + uiCarry, static_cast<int>(uiWanted));
        // A file that shrank under the reader is not searched further.
        if (iRead <= 0 || static_cast<size_t>(iRead) != uiWanted)
            return ufiNoBlock;
        ullUnread -= uiWanted;
        size_t uiFilled = uiCarry + uiWanted;
        if (uiFilled >= static_cast<size_t>(UPDATE_FILE_BLOCK_SIZE))
        {
            // Only starts with a full block behind them count: exactly one block filled gives 1
            // start, position 0.
            size_t uiStarts = uiFilled - UPDATE_FILE_BLOCK_SIZE + 1;
            size_t uiFound = FindMarker(pBuffer, uiStarts);
            if (uiFound < uiStarts)
            {
                const uint8_t* pBlock = pBuffer + uiFound;
                uint32_t uiApplicationType = ReadUInt32LE(pBlock + 8);
                uint32_t uiPlatform = ReadUInt32LE(pBlock + 12);
                // The version is stored big-endian, unlike the two little-endian numbers beside
                // it.
                uiVersion = ReadUInt32BE(pBlock + 4);
                // A number above the known maximum becomes 0 instead of failing the search; the
                // platform is treated alike.
                iApplicationType =
                    uiApplicationType <= static_cast<uint32_t>(MAX_APPLICATION_TYPE) ? static_cast<int32_t>(uiApplicationType) : 0;
                iPlatform = uiPlatform <= static_cast<uint32_t>(MAX_PLATFORM) ? static_cast<int32_t>(uiPlatform) : 0;
                TRACE_WATCH(uiVersion);
                return ufiFound;
            }
        }
        // The kept bytes are just the starts not searched yet, so none is skipped or tried twice.
        // The regions can overlap, hence memmove.
        size_t uiKeep = std::min(uiFilled, CARRY_SIZE);
        std::memmove(pBuffer, pBuffer + uiFilled - uiKeep, uiKeep);
        uiCarry = uiKeep;
    }
    return ufiNoBlock;
}
