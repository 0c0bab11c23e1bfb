// The hosts file, which other programs and people write. The input is the
// host name, a zero byte, then the file's text. An address found is a dotted
// IPv4 address taken from the text.

#include "net/HostsFile.h"
#include "fuzz/FuzzSupport.h"

#include <arpa/inet.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const std::string sHost(input.TakeField());
    const std::string_view svText = input.TakeRest();
    const std::vector<char> text(svText.begin(), svText.end());
    std::string sAddress;
    if (FindHostInHostsText(text.data(), text.size(), sHost.c_str(), &sAddress))
    {
        FUZZ_CHECK(svText.find(sAddress) != std::string_view::npos);
        FUZZ_CHECK(!sAddress.empty() && sAddress.size() <= 15);
        in_addr address;
        FUZZ_CHECK(inet_pton(AF_INET, sAddress.c_str(), &address) == 1);
    }
    return 0;
}
