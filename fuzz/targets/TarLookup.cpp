// The look-up of one entry in an uploaded TAR archive. The input is the entry
// name, a zero byte, then the archive. The look-up leaves the reader inside
// the archive, and reading on never delivers more than is left of it.

#include "documents/TarFileWriter.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

namespace
{
// A reader over the bytes that advances as it reads, as a file does.
class CBytesReader : public IFileReader
{
public:
    CBytesReader(const uint8_t* pData, size_t uiSize) : m_pData(pData), m_uiSize(uiSize) {}
    int Read(void* pBuffer, int iCount) override
    {
        if (iCount <= 0 || m_ullPosition >= m_uiSize)
            return 0;
        const size_t uiCount = std::min<size_t>((size_t)iCount, m_uiSize - (size_t)m_ullPosition);
        memcpy(pBuffer, m_pData + m_ullPosition, uiCount);
        m_ullPosition += uiCount;
        return (int)uiCount;
    }
    bool SetPosition(uint64_t ullPosition) override
    {
        if (ullPosition > m_uiSize)
            return false;
        m_ullPosition = ullPosition;
        return true;
    }
    uint64_t GetPosition() override { return m_ullPosition; }

private:
    const uint8_t* m_pData;
    size_t m_uiSize;
    uint64_t m_ullPosition = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const std::string sName(input.TakeField());
    const std::string_view svArchive = input.TakeRest();
    std::vector<uint8_t> archive(svArchive.begin(), svArchive.end());
    CBytesReader reader(archive.data(), archive.size());
    CTarFileWriter tar;
    FUZZ_CHECK(tar.SetReader(&reader));
    uint64_t ullSize = 0;
    if (tar.FindEntry(sName.c_str(), ullSize))
    {
        const uint64_t ullStart = reader.GetPosition();
        FUZZ_CHECK(ullStart <= archive.size());
        char buffer[4096];
        uint64_t ullRead = 0;
        int iRead;
        while ((iRead = tar.Read(buffer, sizeof(buffer))) > 0)
            ullRead += (uint64_t)iRead;
        FUZZ_CHECK(ullStart + ullRead <= archive.size());
    }
    tar.Close();
    return 0;
}
