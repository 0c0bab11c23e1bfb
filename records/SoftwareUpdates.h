#pragma once
// The server's software-update offer: its settings record, and how an update
// file tells which application, platform and version it is for (by the names
// in its description, or by the identification block inside a loader file).

#include "records/RecordConventions.h"

#include <cstdint>

// "kzt:SoftwareUpdatesConfig" in the settings document.
class CSoftwareUpdatesConfiguration : public IXMLAble
{
public:
    CSoftwareUpdatesConfiguration() = default;
    virtual ~CSoftwareUpdatesConfiguration() = default;

    // IXMLAble. Both children are always written; a missing one is not read.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkSoftwareUpdatesConfiguration; }

    void Sync(CXMLElement element, bool bWrite);

    bool EnableSoftwareUpdates = false;
    // The folder of the update packages.
    WideString RootDirectory;
};

// The code of the application type or platform with exactly that name.
bool FindApplicationTypeByName(WideStringView wsvName, int32_t& iApplicationType);
bool FindPlatformByName(WideStringView wsvName, int32_t& iPlatform);

// What ReadUpdateFileIdentification found.
enum EUpdateFileIdentification : int32_t
{
    ufiFound = 1,
    ufiCannotOpen = -1,
    // No block in the file, or the file could not be read to its end.
    ufiNoBlock = -2,
};

// The 16-byte identification block inside a loader file: marker 01 2F 38 A5,
// version (32-bit big-endian), application type and platform (32-bit
// little-endian each).
constexpr uint8_t UPDATE_FILE_MARKER[4] = {0x01, 0x2F, 0x38, 0xA5};
constexpr int32_t UPDATE_FILE_BLOCK_SIZE = 16;

// Large reads keep the search at memory speed.
constexpr size_t UPDATE_FILE_READ_SIZE = 256 * 1024;

// Finds the first identification block lying wholly in the file and gives
// its version (all 32 bits) and codes; a code outside its table is given as 0.
// The outputs are written only when the result is ufiFound. The file is read
// through a buffer of uiReadSize bytes (at least 16); a block crossing from
// one read into the next is found as well.
int32_t ReadUpdateFileIdentification(WideStringView wsvPath, int32_t& iApplicationType, int32_t& iPlatform,
                                     uint32_t& uiVersion, size_t uiReadSize = UPDATE_FILE_READ_SIZE);
