#pragma once
// multipart/form-data bodies of uploads (device images, upgrade packages,
// settings files), read whole into memory and split into their parts.

#include "foundation/WideText.h"

#include <cstdint>
#include <string>
#include <vector>

struct SMultipartPart
{
    std::string m_sName;       // name= of the Content-Disposition line; empty when absent
    // filename= of that line: raw client text, never a path. It reaches the
    // file system only after IsSafeRelativePath (or a plain-name check).
    std::string m_sFileName;
    int32_t m_iLength = 0;     // content bytes
    const uint8_t* m_pData = nullptr; // inside the caller's body, which must outlive the parts

    // The file name as wide text, only when it may be joined to a folder:
    // valid UTF-8, not empty, and a safe relative path (IsSafeRelativePath).
    bool GetSafeFileName(WideString& wsName) const;
};

class CMultipartFormData
{
public:
    CMultipartFormData();
    ~CMultipartFormData();

    // Appends the parts of the body; sBoundary comes from the Content-Type
    // header, without the leading "--". Parts found before a failure stay in
    // the list, but only a true result makes them usable.
    bool Parse(const void* pBody, int32_t iLength, const std::string& sBoundary);
    // The first part whose name equals sName byte for byte, or null.
    const SMultipartPart* FindPart(const std::string& sName) const;

    const std::vector<SMultipartPart>& GetParts() const noexcept { return m_Parts; }

private:
    std::vector<SMultipartPart> m_Parts;
};
