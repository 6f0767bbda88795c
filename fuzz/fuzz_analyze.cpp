// orvex-analyze's input files: the first byte picks the analysis (flicker,
// cct, spectrum, spectrum with weighting curves), the rest is the file.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_common.h"

int orvex_analyze_main(int argc, char** argv);

namespace {
std::string g_dir;
FILE* g_null = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_console();
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-fuzz-analyze-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    g_dir = tmpl;
    g_null = std::fopen("/dev/null", "w");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string file = g_dir + "/input.csv";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    std::string a0 = "orvex-analyze", a2 = file, a3, a4, a5, a6;
    std::string a1;
    int argc = 3;
    switch (data[0] % 5) {
    case 0: a1 = "flicker"; break;
    case 1: a1 = "flicker"; a3 = "--vf61"; argc = 4; break;
    case 2: a1 = "cct"; break;
    case 3: a1 = "spectrum"; break;
    default:
        // The file as its own weighting curves.
        a1 = "spectrum"; a3 = "--circadian"; a4 = file; a5 = "--visual"; a6 = file; argc = 7;
    }
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), nullptr};
    // The tool's messages go to stdio's stderr; the sanitizers write to the
    // descriptor, so their reports still reach libFuzzer's log.
    FILE* const console = stderr;
    stderr = g_null;
    const int status = orvex_analyze_main(argc, argv);
    stderr = console;
    // Exit statuses: 0 done, 1 a bad file. Nothing else for a file.
    if (status != 0 && status != 1) std::abort();
    return 0;
}
