#pragma once
// A section of a given length cut out of one stored recording into a new
// recording set beside it ("Section_hh_mm_ss_<device>_<channel + 1>"), for
// the "Clone media section" command. The copied units are finished into a
// valid file of the container by the recovery routine, which also writes the
// end record; the set's file times carry the section's span.

#include <cstdint>

class CMediaRecorderConfiguration;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

// Whether the requester may cut a recording of the device (asked for each
// recording actually cut).
class IMediaSectionAccess
{
public:
    virtual bool MayCutRecordingOf(int32_t iDeviceID) = 0;

protected:
    ~IMediaSectionAccess() = default;
};

// False (no reply) when neither a time nor a timestamp is given or no folder
// can be formed; otherwise true with the reply filled as "New Media Section"
// or "Media Section Not Found". The command's directory and name must have
// passed IsSafeRelativePath and IsPlainFileName. Null access: allowed.
bool ExportMediaSection(const SCaptureDeviceCommand& command, const CMediaRecorderConfiguration* pConfiguration,
                        SMonitorMessage& reply, IMediaSectionAccess* pAccess);

// Longest unit the cut copies; a longer index entry ends the copy.
constexpr uint32_t MEDIA_SECTION_MAX_UNIT_BYTES = 64u << 20;
