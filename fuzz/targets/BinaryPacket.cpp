// One binary packet as a peer sends it. The parser reads only the given
// bytes (an exact-size heap copy, so a read past them is seen), and a
// complete packet composes back to the same bytes. The types with scaled
// real numbers (coordinates, altitude, two values) compose to the same length;
// reading what was composed gives the same other fields, and each real number
// within one wire unit, as the writer truncates toward zero.

#include "messaging/context/BinaryPacketFields.h"
#include "fuzz/FuzzSupport.h"

#include <cmath>
#include <memory>
#include <vector>

namespace
{
bool HasScaledFields(uint32_t uiType)
{
    return uiType == bptLocation || uiType == bptTimedLocation || uiType == bptTimedLocationWithValue ||
           uiType == bptPlaybackList || uiType == bptDeviceStatusValue;
}

// Apart by at most one wire unit (with room for the division's rounding).
bool WithinUnit(double dA, double dB, double dUnit)
{
    return std::fabs(dA - dB) <= dUnit * 1.001;
}

std::vector<uint8_t> Composed(const SBinaryPacketFields& parsed)
{
    SBinaryPacketFields copy;
    copy = parsed;
    // The parser's own mark on a received location is no wire field.
    if (copy.m_bptPacketType == bptLocation)
        copy.m_uiFlags &= ~LOCATION_FLAG_PLAIN_LOCATION;
    FUZZ_CHECK(copy.CreatePacketFromInfo());
    return std::vector<uint8_t>(copy.m_pPacketBuffer, copy.m_pPacketBuffer + copy.m_iPacketLength);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    const int iLength = (int)uiSize;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[uiSize ? uiSize : 1]);
    if (uiSize)
        memcpy(exact.get(), pData, uiSize);
    SBinaryPacketFields record;
    const int iResult = record.ParsePacket(exact.get(), iLength);
    FUZZ_CHECK(iResult >= bppComplete && iResult <= bppShorterThanRoutedHeader);
    FUZZ_CHECK(record.m_bComplete == (iResult == bppComplete));
    if (iResult != bppComplete)
        return 0;
    FUZZ_CHECK(record.m_iPayloadLength >= 0);
    FUZZ_CHECK(record.GetHeaderSize() + record.m_iPayloadLength == iLength);
    FUZZ_CHECK(record.m_pPayloadPtr + record.m_iPayloadLength == exact.get() + iLength);

    const std::vector<uint8_t> bytes(pData, pData + uiSize);
    const std::vector<uint8_t> composed = Composed(record);
    if (!HasScaledFields(record.m_bptPacketType))
    {
        FUZZ_CHECK(composed == bytes);
        return 0;
    }
    FUZZ_CHECK(composed.size() == bytes.size());
    SBinaryPacketFields again;
    FUZZ_CHECK(again.ParsePacket(composed.data(), (int)composed.size()) == bppComplete);
    const double dUnit = 1.0 / 2147483647.0;
    FUZZ_CHECK(WithinUnit(again.m_dLatitude, record.m_dLatitude, 90.0 * dUnit));
    FUZZ_CHECK(WithinUnit(again.m_dLongitude, record.m_dLongitude, 180.0 * dUnit));
    FUZZ_CHECK(WithinUnit(again.m_dAltitude, record.m_dAltitude, 0.1));
    FUZZ_CHECK(WithinUnit(again.m_dValue1, record.m_dValue1, 0.01));
    FUZZ_CHECK(WithinUnit(again.m_dValue2, record.m_dValue2, 0.0001));
    again.m_dLatitude = record.m_dLatitude;
    again.m_dLongitude = record.m_dLongitude;
    again.m_dAltitude = record.m_dAltitude;
    again.m_dValue1 = record.m_dValue1;
    again.m_dValue2 = record.m_dValue2;
    FUZZ_CHECK(Composed(again) == composed);
    return 0;
}
