// Runs a fuzz target once on every file named, or found below a folder named,
// on the command line: the normal build keeps every input that once failed
// (and the seed corpus) as a test, without clang or libFuzzer.

#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
std::vector<std::filesystem::path> CollectInputs(const char* szArgument)
{
    std::vector<std::filesystem::path> inputs;
    const std::filesystem::path path(szArgument);
    if (std::filesystem::is_directory(path))
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
    }
    else if (std::filesystem::exists(path))
        inputs.push_back(path);
    return inputs;
}
} // namespace

int main(int argc, char** argv)
{
    size_t uiRun = 0;
    for (int i = 1; i < argc; ++i)
    {
        for (const std::filesystem::path& input : CollectInputs(argv[i]))
        {
            std::ifstream file(input, std::ios::binary);
            if (!file)
            {
                std::cerr << "cannot read " << input << "\n";
                return 1;
            }
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // A copy of exactly the input's size, as libFuzzer hands it over, so
            // a read past its end is caught by the address sanitizer build.
            std::unique_ptr<uint8_t[]> pData(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
            std::copy(bytes.begin(), bytes.end(), pData.get());
            std::cerr << "running " << input.string() << " (" << bytes.size() << " bytes)\n";
            LLVMFuzzerTestOneInput(pData.get(), bytes.size());
            ++uiRun;
        }
    }
    std::cout << uiRun << " inputs run\n";
    return 0;
}
