#pragma once
// Whether the user behind a connection may see or touch one stored file: by
// the device the file belongs to and the kind of file. The access level each
// device feature code requires of a viewer covers stored files by kind (1
// images, 17 recordings, 18 renaming or deleting one, 23 location logs, 28
// event logs, 29 debug logs, 31 transfers lists) and the features of live
// device data checked with the same table. Requests without a connection
// come from inside the server and are always allowed.

#include "foundation/WideText.h"

#include <cstdint>

class CMessagingConnectionContext;
class CMediaRecorderConfiguration;
class IXMLLogger;

// 0 "Undefined" for a code outside the table.
int32_t GetFileOperationAccessLevel(int32_t iFeatureCode);

// The viewer's levels as the hub grants them.
class IFileAccessLevels
{
public:
    // The level on the device; the link is not null.
    virtual int32_t GetFileDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext) = 0;
    // The level for things of no device.
    virtual int32_t GetFileDefaultAccessLevel(CMessagingConnectionContext* pContext) = 0;

protected:
    virtual ~IFileAccessLevels() = default;
};

// No link: true. Otherwise the level on the device (device 0: the default
// level) must reach the feature's.
bool VerifyFileCommandPermission(IFileAccessLevels& levels, int32_t iDeviceID, int32_t iFeatureCode,
                                 CMessagingConnectionContext* pContext);

// The file named by storage source, relative directory and name: source 2
// (software updates) and requests without a link pass; otherwise the file
// must be identified and the level on its device reach the given feature's
// (0: the file's own), or, for a file of no device, the default level reach
// the given default. Refusals are logged at level 2. The directory and name
// must have passed IsSafeRelativePath and IsPlainFileName.
bool IsLocalServerFileAccessAllowed(IFileAccessLevels& levels, const CMediaRecorderConfiguration* pConfiguration,
                                    IXMLLogger* pLogger, CMessagingConnectionContext* pContext, int32_t iStorageSource,
                                    WideStringView wsvDirectory, WideStringView wsvName, const char16_t* wszAction,
                                    int32_t iFeatureCode, int32_t iDefaultLevel);

// The storage folder of a command: the root of the source (3 the downloads
// root when set, every other value the recordings root), a separator, the
// relative directory and a separator. False without a configuration or
// root.
bool GetStorageFolder(const CMediaRecorderConfiguration* pConfiguration, int32_t iStorageSource,
                      WideStringView wsvDirectory, WideString& wsFolder);

// The real path of the path (links resolved) lies in the real root or is the
// root itself. False when either does not exist. Links inside the storage
// may point anywhere; what viewers reach must stay under the root.
bool IsRealPathUnderRoot(WideStringView wsvRoot, WideStringView wsvPath);
