#pragma once
// Presentation order of H.264 and HEVC pictures. Devices send pictures in
// decoding order, each stamped with its decoding time; a stream with
// B-frames shows them in another order, which only the picture order count
// of each picture's slice header tells. CPictureOrderCounter follows the
// parameter sets and works out that count picture by picture (it keeps the
// state of the pictures before, so every picture of a stream must pass
// through it in decoding order); the two offset builders turn the counts
// into composition offsets (presentation time minus decoding time): one for
// a whole file at once, one for a writer that must give each picture its
// offset as it comes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The order of one picture.
struct SPictureOrder
{
    bool m_bKnown = false;  // the slice header and its parameter sets could be read
    bool m_bResets = false; // an IDR (HEVC: an IRAP picture that starts the count again)
    int32_t m_iCount = 0;   // picture order count
};

class CPictureOrderCounter
{
public:
    // iCodec: the compression algorithm (7 H.264, 10 HEVC); any other codec
    // has no order to read.
    explicit CPictureOrderCounter(int32_t iCodec = 0);
    ~CPictureOrderCounter();
    CPictureOrderCounter(const CPictureOrderCounter&) = delete;
    CPictureOrderCounter& operator=(const CPictureOrderCounter&) = delete;

    // Changing the codec forgets every parameter set.
    void SetCodec(int32_t iCodec);
    int32_t GetCodec() const { return m_iCodec; }
    // The parameter sets of a decoder configuration record (avcC or hvcC).
    void TakeConfiguration(const uint8_t* pRecord, int32_t iLength);
    // One NAL unit without start code or length. Parameter sets are kept;
    // the first slice of a picture gives its order (true, *pOrder filled).
    // The unit may be cut short after its first 64 bytes: no field read
    // here lies beyond them.
    bool TakeUnit(const uint8_t* pUnit, int32_t iLength, SPictureOrder* pOrder);
    // Forgets the pictures before (not the parameter sets): the next
    // picture is read as a stream's first.
    void ResetPictures();

    // Most pictures that may come before a picture in decoding order and
    // after it in presentation order, as the active sequence parameter set
    // says; -1 when it does not say.
    int32_t GetReorderDepth() const { return m_iReorderDepth; }
    // Difference of the counts of consecutive frames as encoders number
    // them: 2 in H.264 (a frame counts as its two fields), 1 in HEVC.
    int32_t GetCountStep() const;

    struct SAVCSequence;
    struct SAVCPicture;
    struct SHEVCSequence;
    struct SHEVCPicture;

private:
    bool TakeAVCUnit(const uint8_t* pUnit, int32_t iLength, SPictureOrder* pOrder);
    bool TakeHEVCUnit(const uint8_t* pUnit, int32_t iLength, SPictureOrder* pOrder);

    int32_t m_iCodec = 0;
    int32_t m_iReorderDepth = -1;
    // Parameter sets by id, parsed; null where none came.
    std::vector<std::unique_ptr<SAVCSequence>> m_AVCSequences;
    std::vector<std::unique_ptr<SAVCPicture>> m_AVCPictures;
    std::vector<std::unique_ptr<SHEVCSequence>> m_HEVCSequences;
    std::vector<std::unique_ptr<SHEVCPicture>> m_HEVCPictures;
    // State carried from picture to picture.
    bool m_bFirstPicture = true;
    int64_t m_llPrevCountMsb = 0;
    int64_t m_llPrevCountLsb = 0;
    int64_t m_llPrevFrameNumOffset = 0;
    int64_t m_llPrevFrameNum = 0;
};

// The order of an access unit in 4-byte length-prefixed form, read through
// pRead (position in the unit, buffer, length → bytes read): the first
// picture's order, parameter sets taken on the way. Only the first bytes of
// each unit are read.
using FReadUnitBytes = std::function<int32_t(uint64_t, uint8_t*, int32_t)>;
SPictureOrder ReadLengthPrefixedOrder(CPictureOrderCounter& counter, uint64_t ullSize, const FReadUnitBytes& read);

// Composition offsets (microseconds, never negative) of a run of pictures
// in decoding order with their decoding times (ascending) and orders: the
// picture shown k-th is given the k-th decoding time, all moved by the
// least amount that keeps every offset at or above 0, so presentation
// times are as evenly spaced as the decoding times. Every offset is 0 when
// the pictures are shown in decoding order, and also when the orders are
// not believable (a picture more than MAX_REORDER_DISTANCE places from its
// decoding position).
constexpr int32_t MAX_REORDER_DISTANCE = 32;
std::vector<int64_t> BuildCompositionOffsets(const std::vector<int64_t>& times, const std::vector<SPictureOrder>& orders);

// Offsets given as the pictures come: a picture's place among those shown
// is its count's distance from the count of the picture that began the
// group (counts taken as dense in the codec's step), and the shift by the
// reorder depth (the sequence parameter set's, raised as the stream shows
// more) keeps every offset at or above 0. The frame duration is measured
// from the decoding times of the group; before two pictures are seen, the
// duration given.
class CRunningCompositionOffsets
{
public:
    void Reset();
    int64_t Next(int64_t llTime, const SPictureOrder& order, int32_t iCountStep, int32_t iReorderDepth,
                 int64_t llDefaultFrameDuration);

private:
    bool m_bInGroup = false;
    int64_t m_llGroupTime = 0;
    int32_t m_iGroupCount = 0;
    int64_t m_llInGroup = 0; // pictures of the group before this one
    int64_t m_llFrameDuration = 0;
    int32_t m_iDepth = 0;
};
