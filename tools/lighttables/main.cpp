// orvex-lighttables: regenerates the light tables kept in the repository
// from public data (colord-data) and the unit's optical constants:
//   light/cie_colour_match.h      the CIE 1931 table of the colour computation
//   sim/data/factory_files.inc    the factory files of the default sandbox
//   tools/analyze/cie_tables.h    the observer and D65 of orvex-analyze
// Usage: orvex-lighttables [--check] [SOURCE_DIR]
//   writes both files below SOURCE_DIR (default "."); with --check, writes
//   nothing and exits 1 when either differs from what it would write.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/optics_data.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv)
{
    bool check = false;
    std::string dir = ".";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: orvex-lighttables [--check] [SOURCE_DIR]\n");
            return 0;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "orvex-lighttables: unknown option \"%s\"\n", argv[i]);
            return 2;
        } else {
            dir = argv[i];
        }
    }

    struct Output {
        const char* path;
        bool (*make)(std::string&, std::string&);
    } outputs[] = {
        {"/light/cie_colour_match.h", sim::optics::cie_table_source},
        {"/sim/data/factory_files.inc", sim::optics::factory_files_source},
        {"/tools/analyze/cie_tables.h", sim::optics::cie_standard_tables_source},
    };
    int status = 0;
    for (const auto& o : outputs) {
        std::string text;
        std::string error;
        if (!o.make(text, error)) {
            std::fprintf(stderr, "orvex-lighttables: %s\n", error.c_str());
            return 1;
        }
        const std::string path = dir + o.path;
        if (check) {
            if (slurp(path) != text) {
                std::fprintf(stderr, "orvex-lighttables: %s is not what the generator makes\n", path.c_str());
                status = 1;
            }
            continue;
        }
        std::ofstream out(path, std::ios::binary);
        if (!(out << text)) {
            std::fprintf(stderr, "orvex-lighttables: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("wrote %s\n", path.c_str());
    }
    return status;
}
