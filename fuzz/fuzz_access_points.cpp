// connman's service list as the access-point parser reads it, and the
// direct method's JSON made from it.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/memory_port.h"
#include "net/wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::MemPort& port = fuzz::memory_port();
    const std::string path = config_path("services.txt");
    port.reset();
    port.files[path] = fuzz::text(data, size);
    std::vector<std::string> names, ids;
    const int n = wifi_parse_access_points(path.c_str(), names, ids, WIFI_MAX_APS);
    if (n < 0 || n > WIFI_MAX_APS || names.size() != static_cast<size_t>(n) || ids.size() != names.size()) std::abort();

    // The shell is a no-op here, so the scan finds the same list.
    std::vector<char> buf(5000, '\0');
    if (wifi_access_points_to_json(buf.data(), 5000) == 0) {
        // Whatever the names hold, the reply is JSON the hub accepts.
        if (!nlohmann::json::accept(std::string(buf.data()))) std::abort();
    }
    return 0;
}
