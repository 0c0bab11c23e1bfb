#pragma once
// The access level each device feature code requires of a viewer: stored
// files by kind (1 images, 17 recordings, 18 renaming or deleting one, 23
// location logs, 28 event logs, 29 debug logs, 31 transfers lists) and the
// features of live device data checked with the same table.

#include <cstdint>

// 0 "Undefined" for a code outside the table.
int32_t GetFileOperationAccessLevel(int32_t iFeatureCode);
