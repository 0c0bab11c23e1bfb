#include "transfer/FileOperationAccess.h"

#include "foundation/TraceFrame.h"

namespace
{
// Level by feature code 0 to 31.
constexpr int32_t FEATURE_LEVELS[32] = {
    0, 5, 5, 6, 6, 8, 8, 6,  // 0-7
    6, 6, 8, 6, 6, 6, 6, 6,  // 8-15
    6, 5, 6, 8, 8, 6, 6, 4,  // 16-23
    3, 6, 3, 3, 5, 8, 6, 5,  // 24-31
};
} // namespace

int32_t GetFileOperationAccessLevel(int32_t iFeatureCode)
{
    TRACE_FRAME("GFOAL");
    if (iFeatureCode < 0 || iFeatureCode >= static_cast<int32_t>(sizeof(FEATURE_LEVELS) / sizeof(FEATURE_LEVELS[0])))
        return 0;
    return FEATURE_LEVELS[iFeatureCode];
}
