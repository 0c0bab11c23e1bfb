#pragma once
// Joins the fragments of one media frame that arrive as consecutive media
// packets: flag 0x01 opens a frame, 0x02 completes it (both: a whole frame in
// one packet), and a fragment in between continues the open frame only when
// its sequence number follows the previous one.

#include <cstdint>
#include <vector>

struct SMediaPacketInfo;

class CMediaFrameAssembler
{
public:
    static constexpr uint32_t FRAGMENT_FIRST = 0x01;
    static constexpr uint32_t FRAGMENT_LAST = 0x02;

    // False when the fragment cannot belong to a frame (nothing open, or a
    // sequence gap: the open frame is dropped then).
    bool AddFragment(const SMediaPacketInfo& info);
    // True with the joined bytes once a frame is complete; they stay valid
    // until the next AddFragment or Release.
    bool GetFrame(const uint8_t** ppData, int32_t* piLength) const;
    void Release();

private:
    std::vector<uint8_t> m_Frame;
    uint32_t m_uiLastSequence = 0;
    bool m_bOpen = false;
    bool m_bComplete = false;
};
