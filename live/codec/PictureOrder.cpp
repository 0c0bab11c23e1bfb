/*
 * Works out in what order H.264 and HEVC pictures are shown and turns that into composition
 * offsets. Configuration records and length-prefixed access units are cut into NAL units, which
 * pass through TakeUnit to the parser for the codec set. Parameter sets are stored by id; a slice
 * header names its picture set, which names the sequence set, so both must arrive before a count
 * can be known. Counts also build on state left by earlier pictures, hence the need for decoding
 * order. The orders then feed BuildCompositionOffsets, which sorts a whole run, or
 * CRunningCompositionOffsets, which places pictures one at a time.
 */
#include "live/codec/PictureOrder.h"

#include "foundation/TraceFrame.h"
#include "live/codec/CodecBits.h"
#include "records/CompressionAlgorithms.h"

#include <algorithm>
#include <cstring>
#include <numeric>

// What the counting needs of an H.264 sequence parameter set.
struct CPictureOrderCounter::SAVCSequence
{
    // The widths in bits of the frame number and of the count's low part are stored as read plus
    // 4. The parser refuses values above 16, which bounds both the bit reads and the shifts made
    // from them.
    uint32_t m_uiLog2MaxFrameNum = 4;
    uint32_t m_uiCountType = 0;
    uint32_t m_uiLog2MaxCountLsb = 4;
    bool m_bDeltaAlwaysZero = false;
    int64_t m_llOffsetForNonRef = 0;
    int64_t m_llOffsetTopToBottom = 0;
    // One count step per reference frame of a repeating cycle, used by count type 1. It may be
    // empty, in which case the expected count starts from 0.
    std::vector<int64_t> m_OffsetsForRefFrame;
    bool m_bFrameMbsOnly = true;
    // When set, a slice header carries two more bits before the frame number, and they must be
    // skipped or every later field is read from the wrong place.
    bool m_bSeparateColourPlanes = false;
    // -1 means the set gives no usable depth. Zero is a real answer: no picture is reordered.
    int32_t m_iReorderDepth = -1;
};

struct CPictureOrderCounter::SAVCPicture
{
    uint32_t m_uiSequence = 0;
    // Tells whether a frame's slice header holds one more signed delta for the bottom field. Field
    // pictures do not carry it even when this is set.
    bool m_bBottomFieldCountPresent = false;
};

struct CPictureOrderCounter::SHEVCSequence
{
    uint32_t m_uiLog2MaxCountLsb = 4;
    bool m_bSeparateColourPlanes = false;
    int32_t m_iReorderDepth = -1;
};

struct CPictureOrderCounter::SHEVCPicture
{
    uint32_t m_uiSequence = 0;
    bool m_bDependentSlices = false;
    bool m_bOutputFlagPresent = false;
    // Number of bits between the picture set's id and the slice type, skipped in the slice header.
    uint32_t m_uiExtraSliceHeaderBits = 0;
};

namespace
{
// Parameter sets carry scaling lists and timing before the fields read
// here; a few hundred bytes hold them in every stream seen.
constexpr int32_t PARAMETER_SET_BYTES = 1024;
// Slice headers: the fields up to the picture order count.
constexpr int32_t SLICE_HEADER_BYTES = 64;

constexpr size_t AVC_SEQUENCES = 32;
constexpr size_t AVC_PICTURES = 256;
constexpr size_t HEVC_SEQUENCES = 16;
constexpr size_t HEVC_PICTURES = 64;

// The list's values are of no use here, but its length in bits depends on them, so they have to be
// followed to find where the next field starts.
void SkipScalingList(CBitReader& reader, int32_t iSize)
{
    int64_t llLast = 8;
    int64_t llNext = 8;
    for (int32_t j = 0; j < iSize && !reader.Failed(); ++j)
    {
        // Once a value becomes 0, no more deltas are stored and the rest of the list reads
        // nothing. With the last value 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0, so that
        // list ends after one delta.
        if (llNext != 0)
            llNext = (llLast + reader.SE() + 256) % 256;
        llLast = llNext == 0 ? llLast : llNext;
    }
}

// Steps over one block of decoder buffer parameters bit by bit, because the reorder depth comes
// after it in the sequence set.
void SkipHypotheticalDecoder(CBitReader& reader)
{
    const uint32_t uiCount = reader.UE() + 1;
    // A count this large means damaged data. Failing the reader here makes the caller's later
    // check leave the reorder depth as it was, instead of taking a number from a wrong position.
    if (uiCount > 32)
    {
        reader.Skip(1LL << 40); // fails the reader
        return;
    }
    reader.Skip(8);
    for (uint32_t i = 0; i < uiCount; ++i)
    {
        reader.UE();
        reader.UE();
        reader.Skip(1);
    }
    reader.Skip(20);
}

// The high part of a count whose low bits the slice gives: the previous
// picture's, stepped by a wrap of the low bits either way.
int64_t CountMsb(int64_t llPrevMsb, int64_t llPrevLsb, int64_t llLsb, uint32_t uiLog2MaxLsb)
{
    const int64_t llMaxLsb = int64_t(1) << uiLog2MaxLsb;
    if (llLsb < llPrevLsb && llPrevLsb - llLsb >= llMaxLsb / 2)
        return llPrevMsb + llMaxLsb;
    if (llLsb > llPrevLsb && llLsb - llPrevLsb > llMaxLsb / 2)
        return llPrevMsb - llMaxLsb;
    return llPrevMsb;
}

bool IsHEVCIrap(uint32_t uiType) { return uiType >= 16 && uiType <= 23; }
bool IsHEVCIdr(uint32_t uiType) { return uiType == 19 || uiType == 20; }
} // namespace

CPictureOrderCounter::CPictureOrderCounter(int32_t iCodec)
{
    SetCodec(iCodec);
}

CPictureOrderCounter::~CPictureOrderCounter() = default;

void CPictureOrderCounter::SetCodec(int32_t iCodec)
{
    m_iCodec = iCodec;
    m_iReorderDepth = -1;
    // Clearing before resizing leaves null in every slot, also when the same codec is set again.
    // For another codec the tables stay empty, which is fine because TakeUnit then returns before
    // any table is indexed.
    m_AVCSequences.clear();
    m_AVCPictures.clear();
    m_HEVCSequences.clear();
    m_HEVCPictures.clear();
    if (iCodec == caH264)
    {
        m_AVCSequences.resize(AVC_SEQUENCES);
        m_AVCPictures.resize(AVC_PICTURES);
    }
    else if (iCodec == caHEVC)
    {
        m_HEVCSequences.resize(HEVC_SEQUENCES);
        m_HEVCPictures.resize(HEVC_PICTURES);
    }
    ResetPictures();
}

// The parameter sets and the last reorder depth stay, so reading can resume at a new place in the
// same stream without its configuration being taken again.
void CPictureOrderCounter::ResetPictures()
{
    m_bFirstPicture = true;
    m_llPrevCountMsb = 0;
    m_llPrevCountLsb = 0;
    m_llPrevFrameNumOffset = 0;
    m_llPrevFrameNum = 0;
}

int32_t CPictureOrderCounter::GetCountStep() const
{
    return m_iCodec == caHEVC ? 1 : 2;
}

void CPictureOrderCounter::TakeConfiguration(const uint8_t* pRecord, int32_t iLength)
{
    TRACE_FRAME("POC::TC");
    if (!pRecord || iLength <= 0)
        return;
    // Both records list their units as a 16-bit length and the bytes.
    int32_t iAt = 0;
    // Walks uiCount units from iAt and leaves iAt just behind the last one. It returns false when
    // a length runs past the record, since the position of whatever follows is then unknown; units
    // taken before that stay stored.
    auto takeUnits = [&](uint32_t uiCount) {
        for (uint32_t i = 0; i < uiCount; ++i)
        {
            if (iLength - iAt < 2)
                return false;
            const int32_t iUnit = (pRecord[iAt] << 8) | pRecord[iAt + 1];
            iAt += 2;
            if (iUnit > iLength - iAt)
                return false;
            // No order is asked for: a record is read for its parameter sets, and TakeUnit accepts
            // null here.
            TakeUnit(pRecord + iAt, iUnit, nullptr);
            iAt += iUnit;
        }
        return true;
    };
    if (m_iCodec == caH264)
    {
        if (iLength < 6 || pRecord[0] != 1)
            return;
        iAt = 6;
        // The low five bits of byte 5 count the sequence sets, which begin at byte 6. The number
        // of picture sets is one byte right behind them, so it can be found only after the first
        // walk has succeeded.
        if (!takeUnits(pRecord[5] & 0x1F) || iAt >= iLength)
            return;
        const uint32_t uiPictures = pRecord[iAt++];
        takeUnits(uiPictures);
    }
    else if (m_iCodec == caHEVC)
    {
        if (iLength < 23 || pRecord[0] != 1)
            return;
        const uint32_t uiArrays = pRecord[22];
        iAt = 23;
        for (uint32_t i = 0; i < uiArrays; ++i)
        {
            if (iLength - iAt < 3)
                return;
            // Each array opens with three bytes: a type, then a 16-bit unit count. The type is
            // passed over because TakeHEVCUnit reads it from each unit's own header.
            const uint32_t uiUnits = (uint32_t(pRecord[iAt + 1]) << 8) | pRecord[iAt + 2];
            iAt += 3;
            if (!takeUnits(uiUnits))
                return;
        }
    }
}

bool CPictureOrderCounter::TakeUnit(const uint8_t* pUnit, int32_t iLength, SPictureOrder* pOrder)
{
    if (!pUnit || iLength <= 0)
        return false;
    if (m_iCodec == caH264)
        return TakeAVCUnit(pUnit, iLength, pOrder);
    if (m_iCodec == caHEVC)
        return TakeHEVCUnit(pUnit, iLength, pOrder);
    return false;
}

// Returns true just for a slice that begins a picture, even if its count can't be worked out; the
// order then has m_bKnown false. Parameter sets, other units and later slices return false and
// leave *pOrder untouched.
bool CPictureOrderCounter::TakeAVCUnit(const uint8_t* pUnit, int32_t iLength, SPictureOrder* pOrder)
{
    TRACE_FRAME("POC::TAU");
    const uint32_t uiType = pUnit[0] & 0x1F;
    const uint32_t uiReference = (pUnit[0] >> 5) & 3;
    uint8_t abyBits[PARAMETER_SET_BYTES];
    if (uiType == 7)
    {
        const int32_t iBits = UnescapeUnit(pUnit + 1, iLength - 1, abyBits, PARAMETER_SET_BYTES);
        CBitReader reader(abyBits, iBits);
        const uint32_t uiProfile = reader.Bits(8);
        reader.Skip(16);
        const uint32_t uiId = reader.UE();
        if (uiId >= AVC_SEQUENCES)
            return false;
        // The set is built aside and stored only after the needed fields have been read, so a
        // damaged repeat leaves the earlier set with that id in force.
        auto sequence = std::make_unique<SAVCSequence>();
        if (AVCProfileHasChromaFormat(uiProfile))
        {
            const uint32_t uiChroma = reader.UE();
            if (uiChroma > 3)
                return false;
            if (uiChroma == 3)
                sequence->m_bSeparateColourPlanes = reader.Bits(1) != 0;
            reader.UE();
            reader.UE();
            reader.Skip(1);
            // The list count depends on the chroma format: 12 for format 3, otherwise 8. The first
            // six have 16 entries and the rest 64, and a list without its flag takes no further
            // bits.
            if (reader.Bits(1))
                for (int32_t i = 0; i < (uiChroma == 3 ? 12 : 8); ++i)
                    if (reader.Bits(1))
                        SkipScalingList(reader, i < 6 ? 16 : 64);
        }
        sequence->m_uiLog2MaxFrameNum = reader.UE() + 4;
        sequence->m_uiCountType = reader.UE();
        if (sequence->m_uiLog2MaxFrameNum > 16 || sequence->m_uiCountType > 2)
            return false;
        if (sequence->m_uiCountType == 0)
        {
            sequence->m_uiLog2MaxCountLsb = reader.UE() + 4;
            if (sequence->m_uiLog2MaxCountLsb > 16)
                return false;
        }
        else if (sequence->m_uiCountType == 1)
        {
            sequence->m_bDeltaAlwaysZero = reader.Bits(1) != 0;
            sequence->m_llOffsetForNonRef = reader.SE();
            sequence->m_llOffsetTopToBottom = reader.SE();
            const uint32_t uiCycle = reader.UE();
            // Bounds the loop below, which would otherwise grow the vector by whatever number
            // damaged data gave.
            if (uiCycle > 255)
                return false;
            for (uint32_t i = 0; i < uiCycle; ++i)
                sequence->m_OffsetsForRefFrame.push_back(reader.SE());
        }
        reader.UE();    // reference frames
        reader.Skip(1); // gaps in frame numbers
        reader.UE();    // width
        reader.UE();    // height
        sequence->m_bFrameMbsOnly = reader.Bits(1) != 0;
        if (!sequence->m_bFrameMbsOnly)
            reader.Skip(1);
        reader.Skip(1); // direct 8x8 inference
        if (reader.Bits(1))
            for (int i = 0; i < 4; ++i)
                reader.UE();
        // Everything the counting needs has been read by now. Damage further on, in the usability
        // information, costs the reorder depth but not the set itself.
        if (reader.Failed())
            return false;
        // Type 2 counts follow the decoding order: nothing is reordered.
        if (sequence->m_uiCountType == 2)
            sequence->m_iReorderDepth = 0;
        if (reader.Bits(1)) // video usability information
        {
            // These optional blocks are skipped one by one because the depth sits near the end and
            // has no fixed position. An aspect ratio of 255 is followed by 32 bits of explicit
            // width and height.
            if (reader.Bits(1) && reader.Bits(8) == 255)
                reader.Skip(32);
            if (reader.Bits(1))
                reader.Skip(1);
            if (reader.Bits(1))
            {
                reader.Skip(4);
                if (reader.Bits(1))
                    reader.Skip(24);
            }
            if (reader.Bits(1))
            {
                reader.UE();
                reader.UE();
            }
            if (reader.Bits(1))
                reader.Skip(65);
            const bool bNalHrd = reader.Bits(1) != 0;
            if (bNalHrd)
                SkipHypotheticalDecoder(reader);
            const bool bVclHrd = reader.Bits(1) != 0;
            if (bVclHrd)
                SkipHypotheticalDecoder(reader);
            if (bNalHrd || bVclHrd)
                reader.Skip(1);
            reader.Skip(1); // picture structure present
            if (reader.Bits(1)) // bitstream restriction
            {
                reader.Skip(1);
                for (int i = 0; i < 4; ++i)
                    reader.UE();
                const uint32_t uiReorder = reader.UE();
                reader.UE();
                // A depth read after the reader failed, or one above 16, is dropped, leaving -1,
                // or 0 for count type 2.
                if (!reader.Failed() && uiReorder <= 16)
                    sequence->m_iReorderDepth = static_cast<int32_t>(uiReorder);
            }
        }
        m_AVCSequences[uiId] = std::move(sequence);
        return false;
    }
    if (uiType == 8)
    {
        const int32_t iBits = UnescapeUnit(pUnit + 1, iLength - 1, abyBits, SLICE_HEADER_BYTES);
        CBitReader reader(abyBits, iBits);
        const uint32_t uiId = reader.UE();
        const uint32_t uiSequence = reader.UE();
        reader.Skip(1); // entropy coding mode
        const bool bBottomPresent = reader.Bits(1) != 0;
        // The sequence id is checked for range here, so slice parsing may index the sequence table
        // with it directly. Whether that sequence set has arrived is tested when a slice uses it,
        // so the two sets may come in either order.
        if (reader.Failed() || uiId >= AVC_PICTURES || uiSequence >= AVC_SEQUENCES)
            return false;
        auto picture = std::make_unique<SAVCPicture>();
        picture->m_uiSequence = uiSequence;
        picture->m_bBottomFieldCountPresent = bBottomPresent;
        m_AVCPictures[uiId] = std::move(picture);
        return false;
    }
    if (uiType != 1 && uiType != 5)
        return false;

    const int32_t iBits = UnescapeUnit(pUnit + 1, iLength - 1, abyBits, SLICE_HEADER_BYTES);
    CBitReader reader(abyBits, iBits);
    // A slice starts with the address of its first macroblock; 0 marks the start of a picture, so
    // further slices don't count the picture twice.
    if (reader.UE() != 0) // not the first slice of its picture
        return false;
    reader.UE(); // slice type
    const uint32_t uiPicture = reader.UE();
    SPictureOrder order;
    order.m_bResets = uiType == 5;
    // The picture is still reported when a set is absent, with its count unknown but m_bResets
    // valid. The carried state is not touched.
    if (uiPicture >= AVC_PICTURES || !m_AVCPictures[uiPicture] ||
        !m_AVCSequences[m_AVCPictures[uiPicture]->m_uiSequence])
    {
        if (pOrder)
            *pOrder = order;
        return true;
    }
    const SAVCPicture& picture = *m_AVCPictures[uiPicture];
    const SAVCSequence& sequence = *m_AVCSequences[picture.m_uiSequence];
    if (sequence.m_bSeparateColourPlanes)
        reader.Skip(2);
    // From here the header must be read strictly in order, as the width or presence of most fields
    // depends on the two sets.
    const int64_t llFrameNum = reader.Bits(static_cast<int>(sequence.m_uiLog2MaxFrameNum));
    bool bField = false;
    bool bBottom = false;
    if (!sequence.m_bFrameMbsOnly)
    {
        bField = reader.Bits(1) != 0;
        if (bField)
            bBottom = reader.Bits(1) != 0;
    }
    if (uiType == 5)
        reader.UE(); // IDR picture id
    int64_t llLsb = 0;
    int64_t llDeltaBottom = 0;
    int64_t llDelta0 = 0;
    int64_t llDelta1 = 0;
    if (sequence.m_uiCountType == 0)
    {
        llLsb = reader.Bits(static_cast<int>(sequence.m_uiLog2MaxCountLsb));
        if (picture.m_bBottomFieldCountPresent && !bField)
            llDeltaBottom = reader.SE();
    }
    else if (sequence.m_uiCountType == 1 && !sequence.m_bDeltaAlwaysZero)
    {
        llDelta0 = reader.SE();
        if (picture.m_bBottomFieldCountPresent && !bField)
            llDelta1 = reader.SE();
    }
    // Checked before any member is changed, so a truncated header can't disturb the counts of the
    // pictures after it.
    if (reader.Failed())
    {
        if (pOrder)
            *pOrder = order;
        return true;
    }
    m_iReorderDepth = sequence.m_iReorderDepth;

    const bool bIdr = uiType == 5;
    int64_t llTop = 0;
    int64_t llBottomCount = 0;
    if (sequence.m_uiCountType == 0)
    {
        if (bIdr)
            m_llPrevCountMsb = m_llPrevCountLsb = 0;
        const int64_t llMsb = CountMsb(m_llPrevCountMsb, m_llPrevCountLsb, llLsb, sequence.m_uiLog2MaxCountLsb);
        llTop = llMsb + llLsb;
        llBottomCount = bField ? llTop : llTop + llDeltaBottom;
        // Only reference pictures become the base for the next count. A non-reference picture may
        // be dropped from a stream, and the count must come out the same without it.
        if (uiReference != 0)
        {
            m_llPrevCountMsb = llMsb;
            m_llPrevCountLsb = llLsb;
        }
    }
    else
    {
        const int64_t llMaxFrameNum = int64_t(1) << sequence.m_uiLog2MaxFrameNum;
        int64_t llFrameNumOffset = 0;
        // A frame number lower than the previous one means it wrapped. With 4 bits, 15 followed by
        // 0 adds 16 to the offset, so offset plus number goes on from 15 to 16.
        if (!bIdr)
            llFrameNumOffset = m_llPrevFrameNum > llFrameNum ? m_llPrevFrameNumOffset + llMaxFrameNum
                                                             : m_llPrevFrameNumOffset;
        if (sequence.m_uiCountType == 1)
        {
            const int64_t llCycle = static_cast<int64_t>(sequence.m_OffsetsForRefFrame.size());
            // An empty cycle gives 0 here, which also keeps the divisions by llCycle below from
            // being reached.
            int64_t llAbsolute = llCycle != 0 ? llFrameNumOffset + llFrameNum : 0;
            if (uiReference == 0 && llAbsolute > 0)
                --llAbsolute;
            int64_t llExpected = 0;
            if (llAbsolute > 0)
            {
                // Whole cycles are added at once, then the part of the cycle under way. With
                // offsets 2 and 4 and llAbsolute 5, there are 4 / 2 = 2 full cycles worth 6 each,
                // and position 0 of the next adds 2: 12 + 2 = 14.
                const int64_t llCycles = (llAbsolute - 1) / llCycle;
                const int64_t llInCycle = (llAbsolute - 1) % llCycle;
                const int64_t llPerCycle =
                    std::accumulate(sequence.m_OffsetsForRefFrame.begin(), sequence.m_OffsetsForRefFrame.end(), int64_t(0));
                llExpected = llCycles * llPerCycle;
                for (int64_t i = 0; i <= llInCycle; ++i)
                    llExpected += sequence.m_OffsetsForRefFrame[size_t(i)];
            }
            if (uiReference == 0)
                llExpected += sequence.m_llOffsetForNonRef;
            llTop = llExpected + llDelta0;
            llBottomCount = bField ? llExpected + sequence.m_llOffsetTopToBottom + llDelta0
                                   : llTop + sequence.m_llOffsetTopToBottom + llDelta1;
        }
        else
        {
            int64_t llCount = 0;
            if (!bIdr)
                llCount = uiReference == 0 ? 2 * (llFrameNumOffset + llFrameNum) - 1 : 2 * (llFrameNumOffset + llFrameNum);
            llTop = llBottomCount = llCount;
        }
        m_llPrevFrameNumOffset = llFrameNumOffset;
        m_llPrevFrameNum = llFrameNum;
    }
    // A frame is placed by the earlier of its two fields, a single field by its own count.
    const int64_t llCount = !bField ? std::min(llTop, llBottomCount) : (bBottom ? llBottomCount : llTop);
    m_bFirstPicture = false;
    // The sum is made in 64 bits; a count that doesn't fit the 32-bit member is reported as
    // unknown instead of being cut off.
    order.m_bKnown = llCount >= INT32_MIN && llCount <= INT32_MAX;
    order.m_iCount = order.m_bKnown ? static_cast<int32_t>(llCount) : 0;
    if (pOrder)
        *pOrder = order;
    return true;
}

bool CPictureOrderCounter::TakeHEVCUnit(const uint8_t* pUnit, int32_t iLength, SPictureOrder* pOrder)
{
    TRACE_FRAME("POC::THU");
    // The unit header takes two bytes, so this leaves at least one byte of payload for the parsers
    // below.
    if (iLength < 3)
        return false;
    const uint32_t uiType = (pUnit[0] >> 1) & 0x3F;
    const uint32_t uiTemporalIdPlus1 = pUnit[1] & 7;
    uint8_t abyBits[PARAMETER_SET_BYTES];
    if (uiType == 33)
    {
        const int32_t iBits = UnescapeUnit(pUnit + 2, iLength - 2, abyBits, PARAMETER_SET_BYTES);
        CBitReader reader(abyBits, iBits);
        const uint32_t uiMaxSubLayersMinus1 = SkipHEVCSequenceStart(reader);
        const uint32_t uiId = reader.UE();
        if (uiId >= HEVC_SEQUENCES)
            return false;
        auto sequence = std::make_unique<SHEVCSequence>();
        const uint32_t uiChroma = reader.UE();
        if (uiChroma > 3)
            return false;
        if (uiChroma == 3)
            sequence->m_bSeparateColourPlanes = reader.Bits(1) != 0;
        reader.UE();
        reader.UE();
        if (reader.Bits(1))
            for (int i = 0; i < 4; ++i)
                reader.UE();
        reader.UE();
        reader.UE();
        sequence->m_uiLog2MaxCountLsb = reader.UE() + 4;
        if (sequence->m_uiLog2MaxCountLsb > 16)
            return false;
        const bool bAllSubLayers = reader.Bits(1) != 0;
        uint32_t uiReorder = 0;
        // Either there is an entry for each sub-layer or a single one for the highest. With
        // uiMaxSubLayersMinus1 at 2, the loop reads three entries or one. The last value read
        // wins, so the depth is that of the highest sub-layer.
        for (uint32_t i = bAllSubLayers ? 0 : uiMaxSubLayersMinus1; i <= uiMaxSubLayersMinus1; ++i)
        {
            reader.UE();
            uiReorder = reader.UE();
            reader.UE();
        }
        if (reader.Failed())
            return false;
        if (uiReorder <= 16)
            sequence->m_iReorderDepth = static_cast<int32_t>(uiReorder);
        m_HEVCSequences[uiId] = std::move(sequence);
        return false;
    }
    if (uiType == 34)
    {
        const int32_t iBits = UnescapeUnit(pUnit + 2, iLength - 2, abyBits, SLICE_HEADER_BYTES);
        CBitReader reader(abyBits, iBits);
        const uint32_t uiId = reader.UE();
        const uint32_t uiSequence = reader.UE();
        auto picture = std::make_unique<SHEVCPicture>();
        picture->m_uiSequence = uiSequence;
        picture->m_bDependentSlices = reader.Bits(1) != 0;
        picture->m_bOutputFlagPresent = reader.Bits(1) != 0;
        picture->m_uiExtraSliceHeaderBits = reader.Bits(3);
        // Both ids are checked before storing, which is what lets the slice code index the
        // sequence table without a check of its own.
        if (reader.Failed() || uiId >= HEVC_PICTURES || uiSequence >= HEVC_SEQUENCES)
            return false;
        m_HEVCPictures[uiId] = std::move(picture);
        return false;
    }
    // Lets through types 0 to 9 and 16 to 21, the slices; parameter sets were handled above, and
    // the rest has no picture order.
    if (uiType > 21 || (uiType > 9 && uiType < 16))
        return false;

    const int32_t iBits = UnescapeUnit(pUnit + 2, iLength - 2, abyBits, SLICE_HEADER_BYTES);
    CBitReader reader(abyBits, iBits);
    if (reader.Bits(1) == 0) // not the first slice segment of its picture
        return false;
    if (IsHEVCIrap(uiType))
        reader.Skip(1);
    const uint32_t uiPicture = reader.UE();
    // An IRAP picture begins the count again when it is an IDR or a BLA,
    // or a CRA that opens the stream.
    const bool bResets = IsHEVCIrap(uiType) && (uiType <= 20 || m_bFirstPicture);
    SPictureOrder order;
    order.m_bResets = bResets;
    if (uiPicture >= HEVC_PICTURES || !m_HEVCPictures[uiPicture] ||
        !m_HEVCSequences[m_HEVCPictures[uiPicture]->m_uiSequence])
    {
        if (pOrder)
            *pOrder = order;
        return true;
    }
    const SHEVCPicture& picture = *m_HEVCPictures[uiPicture];
    const SHEVCSequence& sequence = *m_HEVCSequences[picture.m_uiSequence];
    reader.Skip(picture.m_uiExtraSliceHeaderBits);
    reader.UE(); // slice type
    if (picture.m_bOutputFlagPresent)
        reader.Skip(1);
    if (sequence.m_bSeparateColourPlanes)
        reader.Skip(2);
    int64_t llLsb = 0;
    // An IDR carries no low bits and its count is 0. A BLA or an opening CRA does carry them: its
    // high part is 0, but its count may start at, say, 24.
    if (!IsHEVCIdr(uiType))
        llLsb = reader.Bits(static_cast<int>(sequence.m_uiLog2MaxCountLsb));
    if (reader.Failed())
    {
        if (pOrder)
            *pOrder = order;
        return true;
    }
    m_iReorderDepth = sequence.m_iReorderDepth;
    int64_t llMsb = 0;
    if (!bResets)
    {
        llMsb = CountMsb(m_llPrevCountMsb, m_llPrevCountLsb, llLsb, sequence.m_uiLog2MaxCountLsb);
    }
    // Later pictures count from the last one of the lowest layer that is
    // not a leading or a sub-layer non-reference picture.
    const bool bLeading = uiType >= 6 && uiType <= 9;
    const bool bSubLayerNonReference = uiType <= 14 && uiType % 2 == 0;
    // For example, type 1 in the lowest temporal layer becomes the new base and type 0 there does
    // not. Basing the high part on a picture the rule leaves out could put later counts a whole
    // wrap off.
    if (uiTemporalIdPlus1 == 1 && !bLeading && !bSubLayerNonReference)
    {
        m_llPrevCountMsb = llMsb;
        m_llPrevCountLsb = llLsb;
    }
    m_bFirstPicture = false;
    const int64_t llCount = llMsb + llLsb;
    order.m_bKnown = llCount >= INT32_MIN && llCount <= INT32_MAX;
    order.m_iCount = order.m_bKnown ? static_cast<int32_t>(llCount) : 0;
    if (pOrder)
        *pOrder = order;
    return true;
}

// Reads the start of each unit and jumps by its length until one yields a picture. If none does,
// the order returned is the default, unknown one, because TakeUnit writes it only when it returns
// true.
SPictureOrder ReadLengthPrefixedOrder(CPictureOrderCounter& counter, uint64_t ullSize, const FReadUnitBytes& read)
{
    TRACE_FRAME("POC::RLPO");
    // A picture's first slice comes within its first units (delimiter,
    // SEI); a unit count past this is not a picture worth reading on.
    constexpr int32_t MAX_UNITS = 64;
    // Room for the length and the first 64 bytes of the unit. For a unit of 5000 bytes, 68 are
    // read and 64 handed on, yet the position moves by 5004.
    uint8_t abyUnit[4 + SLICE_HEADER_BYTES];
    uint64_t ullAt = 0;
    SPictureOrder order;
    // Five bytes are the length plus one byte of unit. The unsigned subtraction can't wrap,
    // because a unit longer than what is left ends the loop before ullAt is moved.
    for (int32_t i = 0; i < MAX_UNITS && ullSize - ullAt >= 5; ++i)
    {
        const int32_t iWant = static_cast<int32_t>(std::min<uint64_t>(sizeof(abyUnit), ullSize - ullAt));
        const int32_t iRead = read(ullAt, abyUnit, iWant);
        if (iRead < 5)
            break;
        const uint64_t ullUnit = (uint64_t(abyUnit[0]) << 24) | (uint64_t(abyUnit[1]) << 16) |
                                 (uint64_t(abyUnit[2]) << 8) | abyUnit[3];
        if (ullUnit == 0 || ullUnit > ullSize - ullAt - 4)
            break;
        const int32_t iHave = static_cast<int32_t>(std::min<uint64_t>(ullUnit, uint64_t(iRead - 4)));
        // Parameter sets ahead of the slice are stored by this same call, so a picture can use
        // sets from its own access unit.
        if (counter.TakeUnit(abyUnit + 4, iHave, &order))
            return order;
        ullAt += 4 + ullUnit;
    }
    return order;
}

// Example with times 0, 40, 80, 120 and counts 0, 6, 2, 4: the pictures are shown as 0, 2, 3, 1,
// so their places are 0, 3, 1, 2. The third and fourth would be shown 40 before they are decoded,
// so the shift is 40 and the offsets become 40, 120, 0, 0.
std::vector<int64_t> BuildCompositionOffsets(const std::vector<int64_t>& times, const std::vector<SPictureOrder>& orders)
{
    TRACE_FRAME("POC::BCO");
    const size_t uiCount = std::min(times.size(), orders.size());
    // Sized by the times, so the caller gets one offset per time; those without a matching order
    // stay 0.
    std::vector<int64_t> offsets(times.size(), 0);
    // shown[k]: the picture shown k-th. A group begins at a picture that
    // starts the count again; a picture of unknown order is a group of its
    // own, shown where it was decoded.
    std::vector<size_t> shown(uiCount);
    std::iota(shown.begin(), shown.end(), size_t(0));
    bool bReordered = false;
    for (size_t uiBegin = 0; uiBegin < uiCount;)
    {
        size_t uiEnd = uiBegin + 1;
        if (orders[uiBegin].m_bKnown)
            while (uiEnd < uiCount && orders[uiEnd].m_bKnown && !orders[uiEnd].m_bResets)
                ++uiEnd;
        // Sorting stays inside the group, as counts from different groups can't be compared. Being
        // stable, it keeps pictures with equal counts in decoding order.
        std::stable_sort(shown.begin() + std::ptrdiff_t(uiBegin), shown.begin() + std::ptrdiff_t(uiEnd),
                         [&](size_t a, size_t b) { return orders[a].m_iCount < orders[b].m_iCount; });
        uiBegin = uiEnd;
    }
    std::vector<size_t> place(uiCount);
    for (size_t k = 0; k < uiCount; ++k)
    {
        // Inverts the permutation: shown goes from place to picture, place from picture to place.
        place[shown[k]] = k;
        if (shown[k] != k)
            bReordered = true;
        const size_t uiDistance = shown[k] > k ? shown[k] - k : k - shown[k];
        // Nothing has been written to offsets yet, so this early return gives 0 for the whole run
        // and not a half-reordered one.
        if (uiDistance > size_t(MAX_REORDER_DISTANCE))
            return offsets;
    }
    if (!bReordered)
        return offsets;
    int64_t llShift = 0;
    // Finds the largest time by which a picture would be shown before it is decoded. Starting from
    // 0 means the shift never moves pictures earlier.
    for (size_t i = 0; i < uiCount; ++i)
        llShift = std::max(llShift, times[i] - times[place[i]]);
    for (size_t i = 0; i < uiCount; ++i)
        offsets[i] = times[place[i]] + llShift - times[i];
    return offsets;
}

// Ends the group, so offsets are 0 until a picture resets the count. The learned depth and frame
// duration are kept and serve the next group.
void CRunningCompositionOffsets::Reset()
{
    m_bInGroup = false;
    m_llGroupTime = 0;
    m_iGroupCount = 0;
    m_llInGroup = 0;
}

// Example with step 2, depth 1 and frames of 40: counts 0, 6, 2, 4 have places 0, 3, 1, 2 and
// arrive as 0, 1, 2, 3. Place minus arrival plus depth gives 1, 3, 0, 0 frames, so the offsets are
// 40, 120, 0, 0, the same as BuildCompositionOffsets finds.
int64_t CRunningCompositionOffsets::Next(int64_t llTime, const SPictureOrder& order, int32_t iCountStep,
                                         int32_t iReorderDepth, int64_t llDefaultFrameDuration)
{
    TRACE_FRAME("POC::N");
    if (!order.m_bKnown || iCountStep <= 0)
    {
        // Without an order the group ends; pictures up to the next one
        // that starts the count again are shown as decoded.
        m_bInGroup = false;
        return 0;
    }
    if (order.m_bResets || !m_bInGroup)
    {
        if (!order.m_bResets)
            return 0;
        m_bInGroup = true;
        m_llGroupTime = llTime;
        m_iGroupCount = order.m_iCount;
        m_llInGroup = 0;
    }
    else
    {
        // Counted up before the division, so the divisor is at least 1. The duration is the mean
        // since the group began, which evens out jitter between single pictures; a time that
        // hasn't advanced leaves the former value.
        ++m_llInGroup;
        if (llTime > m_llGroupTime)
            m_llFrameDuration = (llTime - m_llGroupTime) / m_llInGroup;
    }
    // An unknown depth of -1 counts as 0. A smaller depth from a later set doesn't lower the one
    // in use.
    m_iDepth = std::max(m_iDepth, std::max(iReorderDepth, 0));
    // Widened before subtracting, as the difference of two 32-bit counts may not fit in 32 bits.
    const int64_t llPlace = (int64_t(order.m_iCount) - m_iGroupCount) / iCountStep;
    int64_t llAhead = llPlace - m_llInGroup + m_iDepth;
    if (llAhead < 0)
    {
        // The stream reorders more than its parameter sets said.
        m_iDepth = static_cast<int32_t>(std::min<int64_t>(m_iDepth - llAhead, MAX_REORDER_DISTANCE));
        llAhead = std::max<int64_t>(0, llPlace - m_llInGroup + m_iDepth);
    }
    // A place this far ahead isn't believable, for instance when counts don't advance by
    // iCountStep. This picture gets 0, but the group goes on for the next ones.
    if (llAhead > MAX_REORDER_DISTANCE)
        return 0;
    const int64_t llDuration = m_llFrameDuration > 0 ? m_llFrameDuration : llDefaultFrameDuration;
    return llAhead * std::max<int64_t>(llDuration, 0);
}
