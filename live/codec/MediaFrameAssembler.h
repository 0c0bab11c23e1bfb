#pragma once
// Joins the fragments of one media frame that arrive as consecutive media
// packets: flag 0x01 opens a frame, 0x02 completes it (both: a whole frame in
// one packet), and a fragment in between continues the open frame only when
// its packet index follows the previous one. A missing fragment loses the
// whole frame: what follows the gap is refused until the next first fragment.
//
// With a writer, each completed frame goes to it and nothing is kept;
// without one the buffer holds the completed frame until the next first
// fragment. No lock: the owner serialises every call.

#include "foundation/MemBlock.h"

#include <cstdint>

struct SMediaPacketInfo;
class IStreamWriter;

// Largest frame the assembler joins unless told otherwise (the
// "kzt:MaxAssembledFrameSize" limit); a frame growing past it is lost.
constexpr int32_t DEFAULT_MAX_ASSEMBLED_FRAME_SIZE = 8 * 1024 * 1024;

class CMediaFrameAssembler
{
public:
    static constexpr uint32_t FRAGMENT_FIRST = 0x01;
    static constexpr uint32_t FRAGMENT_LAST = 0x02;

    CMediaFrameAssembler() = default;
    ~CMediaFrameAssembler();
    CMediaFrameAssembler(const CMediaFrameAssembler&) = delete;
    CMediaFrameAssembler& operator=(const CMediaFrameAssembler&) = delete;

    // False when the fragment cannot be taken: nothing open, a gap in the
    // indexes, a frame past the size limit or a buffer that cannot grow
    // (the frame is dropped then), or a writer that did not take the whole
    // frame.
    bool AddFragment(const SMediaPacketInfo& info);
    // True with the joined bytes while a completed frame is held (only
    // without a writer); they stay valid until the next AddFragment or Release.
    bool GetCompletedFrame(const uint8_t** ppData, int32_t* piLength) const;
    uint8_t* GetBufferData() const { return m_Buffer.GetData(); }
    // Takes a reference on the new writer and drops the old one's.
    void SetSink(IStreamWriter* pWriter);
    // Drops the writer and the frame in progress.
    void ReleaseSinks();
    // Frees the buffer and drops the writer; the assembler can start again.
    void Release();
    // Values below 1 keep the current limit.
    void SetMaxFrameSize(int32_t iBytes);
    int32_t GetMaxFrameSize() const { return m_iMaxFrameSize; }

private:
    // Makes room for iTotal bytes; false when the frame may not grow so far
    // or memory runs out.
    bool Grow(int64_t llTotal);
    bool WriteToSink(const uint8_t* pData, int32_t iLength);

    CMemBlockPtr m_Buffer;
    int32_t m_iLength = 0;
    uint32_t m_uiLastIndex = 0;
    IStreamWriter* m_pWriter = nullptr; // counted
    bool m_bComplete = false;
    int32_t m_iMaxFrameSize = DEFAULT_MAX_ASSEMBLED_FRAME_SIZE;
};
