// Media fragments of one stream joined by the frame assembler, as the live
// stream and the recorder feed it. Input: a 16-bit little-endian frame size
// limit (times 16), a byte whose bit 0 gives the assembler a writer, then
// fragments, each an index step byte (the packet index moves by step - 1,
// so 1 is the next index and 0 a repeat), a flags byte (bit 0 first, bit 1
// last fragment; bit 7 detaches the writer first), a 16-bit length and
// that many payload bytes.
// Beyond "no crash": every completed frame, held or written, is what a
// plain model of the joining rules makes of the same fragments, and never
// longer than the limit.

#include "foundation/RefCounted.h"
#include "foundation/Streams.h"
#include "fuzz/FuzzSupport.h"
#include "live/codec/MediaFrameAssembler.h"
#include "messaging/context/BinaryPacketFields.h"

#include <optional>
#include <string>
#include <vector>

namespace
{
class CKeepingWriter : public IStreamWriter
{
public:
    int Write(const void* pData, int iLength) override
    {
        m_Frames.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return iLength;
    }
    void EndOfStream() override {}
    std::vector<std::string> m_Frames;
};

// The joining rules, without buffers.
struct SModel
{
    std::string m_sFrame;
    bool m_bInProgress = false;
    bool m_bComplete = false;
    uint32_t m_uiLast = 0;
    size_t m_uiLimit = 0;
    bool m_bWriter = false;
    std::vector<std::string> m_Written;

    bool Add(uint32_t uiIndex, uint32_t uiFlags, const std::string& sPayload)
    {
        const bool bLast = (uiFlags & 2) != 0;
        if (uiFlags & 1)
        {
            m_bInProgress = false;
            m_bComplete = false;
            m_sFrame.clear();
            if (sPayload.size() > m_uiLimit)
                return false;
            if (bLast && m_bWriter)
            {
                if (!sPayload.empty())
                    m_Written.push_back(sPayload);
                return true;
            }
            m_sFrame = sPayload;
            m_bInProgress = !sPayload.empty() && !bLast;
            m_bComplete = bLast;
            // A first fragment without bytes leaves nothing in progress.
            if (sPayload.empty() && !bLast)
                m_bInProgress = false;
            m_uiLast = uiIndex;
            return true;
        }
        if (!m_bInProgress || uiIndex != m_uiLast + 1)
            return false;
        if (m_sFrame.size() + sPayload.size() > m_uiLimit)
        {
            m_bInProgress = false;
            m_sFrame.clear();
            return false;
        }
        m_sFrame += sPayload;
        m_uiLast = uiIndex;
        if (bLast)
        {
            m_bInProgress = false;
            if (m_bWriter)
            {
                m_Written.push_back(m_sFrame);
                m_sFrame.clear();
            }
            else
            {
                m_bComplete = true;
            }
        }
        return true;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 262144)
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iLimit = int32_t(input.TakeUInt16()) * 16 + 1;
    const bool bWriter = (input.TakeByte() & 1) != 0;
    auto* pWriter = new AutoDeleteSimpleObjectImpl<CKeepingWriter>();
    pWriter->AddRef();
    {
        CMediaFrameAssembler assembler;
        assembler.SetMaxFrameSize(iLimit);
        SModel model;
        model.m_uiLimit = size_t(iLimit);
        model.m_bWriter = bWriter;
        if (bWriter)
            assembler.SetSink(pWriter);
        uint32_t uiIndex = 0;
        while (!input.IsEmpty())
        {
            uiIndex += uint32_t(input.TakeByte()) - 1;
            const uint8_t byFlags = input.TakeByte();
            const uint16_t uiLength = input.TakeUInt16();
            const std::string sPayload(input.TakeBytes(uiLength));
            if ((byFlags & 0x80) && model.m_bWriter)
            {
                assembler.ReleaseSinks();
                model.m_bWriter = false;
                model.m_bInProgress = false;
                model.m_bComplete = false;
                model.m_sFrame.clear();
            }
            SMediaPacketInfo info;
            info.m_uiSequence = uiIndex;
            info.m_uiFlags = byFlags & 0x0F;
            info.m_pPayload = reinterpret_cast<const uint8_t*>(sPayload.data());
            info.m_iPayloadLength = static_cast<int32_t>(sPayload.size());
            const bool bTaken = assembler.AddFragment(info);
            const bool bModelTaken = model.Add(uiIndex, info.m_uiFlags & 3, sPayload);
            FUZZ_CHECK(bTaken == bModelTaken);
            const uint8_t* pFrame = nullptr;
            int32_t iLength = 0;
            const bool bComplete = assembler.GetCompletedFrame(&pFrame, &iLength);
            FUZZ_CHECK(bComplete == model.m_bComplete);
            if (bComplete)
            {
                FUZZ_CHECK(iLength <= iLimit);
                FUZZ_CHECK(std::string(reinterpret_cast<const char*>(pFrame), size_t(iLength)) == model.m_sFrame);
            }
        }
        FUZZ_CHECK(pWriter->m_Frames == model.m_Written);
        for (const std::string& sFrame : pWriter->m_Frames)
            FUZZ_CHECK(sFrame.size() <= size_t(iLimit));
    }
    FUZZ_CHECK(pWriter->Release() == 0);
    return 0;
}
