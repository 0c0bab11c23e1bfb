// NAL units of one stream handed to the picture order counter as the
// writers hand them over, then the composition offsets built from the
// orders. Input: one byte choosing the codec (H.264 or HEVC by its parity),
// a 16-bit little-endian length and that many bytes of a decoder
// configuration record, then units, each a flags byte (bit 0: the counter
// forgets the pictures before, as at a new file), a 16-bit little-endian
// length and that many bytes; a unit is also read in length-prefixed form
// through the reader of samples. Beyond "no crash": every offset is at or
// above 0, the pictures of a group stay distinct in presentation, and
// pictures shown in decoding order get no offset.

#include "fuzz/FuzzSupport.h"
#include "live/codec/PictureOrder.h"
#include "records/CompressionAlgorithms.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 262144)
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iCodec = (input.TakeByte() & 1) ? caHEVC : caH264;
    CPictureOrderCounter counter(iCodec);
    CPictureOrderCounter samples(iCodec);
    const std::string_view record = input.TakeBytes(input.TakeUInt16());
    counter.TakeConfiguration(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int32_t>(record.size()));
    samples.TakeConfiguration(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int32_t>(record.size()));
    CRunningCompositionOffsets running;
    std::vector<int64_t> times;
    std::vector<SPictureOrder> orders;
    std::vector<uint8_t> sample;
    constexpr int64_t FRAME = 40000;
    while (!input.IsEmpty())
    {
        const uint8_t byFlags = input.TakeByte();
        const std::string_view unit = input.TakeBytes(input.TakeUInt16());
        if (byFlags & 1)
        {
            counter.ResetPictures();
            samples.ResetPictures();
        }
        const uint8_t* pUnit = reinterpret_cast<const uint8_t*>(unit.data());
        SPictureOrder order;
        if (counter.TakeUnit(pUnit, static_cast<int32_t>(unit.size()), &order))
        {
            const int64_t llTime = int64_t(times.size()) * FRAME;
            const int64_t llOffset =
                running.Next(llTime, order, counter.GetCountStep(), counter.GetReorderDepth(), FRAME);
            FUZZ_CHECK(llOffset >= 0 && llOffset <= int64_t(MAX_REORDER_DISTANCE) * FRAME);
            times.push_back(llTime);
            orders.push_back(order);
        }
        // The same unit as a sample of 4-byte lengths, read in pieces.
        const uint32_t uiLength = static_cast<uint32_t>(unit.size());
        sample.assign({uint8_t(uiLength >> 24), uint8_t(uiLength >> 16), uint8_t(uiLength >> 8), uint8_t(uiLength)});
        sample.insert(sample.end(), pUnit, pUnit + unit.size());
        ReadLengthPrefixedOrder(samples, sample.size(), [&](uint64_t ullAt, uint8_t* pBuffer, int32_t iLength) {
            FUZZ_CHECK(ullAt < sample.size() && iLength > 0);
            const size_t uiRead = std::min(size_t(iLength), sample.size() - size_t(ullAt));
            std::memcpy(pBuffer, sample.data() + ullAt, uiRead);
            return static_cast<int32_t>(uiRead);
        });
    }
    const std::vector<int64_t> offsets = BuildCompositionOffsets(times, orders);
    FUZZ_CHECK(offsets.size() == times.size());
    std::vector<int64_t> shown;
    bool bInOrder = true;
    for (size_t i = 0; i < offsets.size(); ++i)
    {
        FUZZ_CHECK(offsets[i] >= 0);
        shown.push_back(times[i] + offsets[i]);
        if (i > 0 && orders[i].m_bKnown && orders[i - 1].m_bKnown && !orders[i].m_bResets &&
            orders[i].m_iCount < orders[i - 1].m_iCount)
            bInOrder = false;
    }
    // Presentation times are the decoding times moved as a whole: distinct.
    std::sort(shown.begin(), shown.end());
    FUZZ_CHECK(std::adjacent_find(shown.begin(), shown.end()) == shown.end());
    if (bInOrder)
        FUZZ_CHECK(std::all_of(offsets.begin(), offsets.end(), [](int64_t v) { return v == 0; }));
    return 0;
}
