#pragma once
// Why a recording runs: each recorder keeps a set of these reason bits and
// exists while at least one is set. Timed stops of a reason carry one of the
// collection's stop-reason records as their parameter.

#include <cstdint>

class CMediaRecordersCollection;

constexpr uint32_t RECORDING_REASON_MANUAL = 1;
constexpr uint32_t RECORDING_REASON_MOTION = 2;
constexpr uint32_t RECORDING_REASON_INPUT_PORT = 4;
constexpr uint32_t RECORDING_REASON_MEDIA_TRAFFIC = 8;
constexpr uint32_t RECORDING_REASON_ZONE = 16;
constexpr uint32_t RECORDING_REASON_ALL = 31;

struct SRecordingStopReason
{
    CMediaRecordersCollection* m_pCollection = nullptr;
    uint32_t m_uiMask = 0;
};
