// The tools the firmware runs on downloads: wget (serving the scene's
// downloads), cp and chmod, each answered in the sandbox as the real tool
// would, with its messages and exit status. wget holds to the file-size
// limit of a limited run as the kernel would: what fits is written, and
// the write past it ends wget (SIGXFSZ, result -1).
#pragma once

#include <map>
#include <string>

#include "sim/meter.h"

namespace sim {

class DownloadTools : public Model {
public:
    explicit DownloadTools(Meter& meter);
    // "downloads": {"URL": {"file": "host path"} | {"text": "..."} | {"fail": status}
    //               | {"redirect": "URL"}, ...}
    void configure(Section& scene) override;

    struct Download {
        std::string file;  // host file served, or
        std::string text;  // the text served
        int fail = 0;      // wget's exit status instead of the file, or
        std::string redirect;  // where the server sends wget instead
    };
    std::map<std::string, Download> downloads;
    // What wget was asked for, in order (bounded).
    Ring<std::string> fetched{200};
    // Bytes wget has written into files, all downloads together.
    uint64_t bytes_saved = 0;

private:
    int wget(const std::vector<std::string>& argv, std::string& out);
    int cp(const std::vector<std::string>& argv, std::string& out);
    int chmod(const std::vector<std::string>& argv, std::string& out);
};

}  // namespace sim
