// The scene reader: scene text through the parser and every model's keys.
// A bad scene must end in SceneError (the message orvex-sim prints); any
// other exception escaping is a fault.
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_common.h"
#include "sim/meter.h"
#include "sim/scene.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_console();
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-fuzz-scene-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    g_root = tmpl;
    // Relative file names of a scene are looked up here, where there are none.
    std::filesystem::current_path(g_root);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nlohmann::json scene;
    try {
        scene = sim::parse_scene(fuzz::text(data, size), "fuzz.json");
    } catch (const sim::SceneError&) {
        return 0;
    }
    sim::Meter meter(g_root + "/meter");
    try {
        meter.configure(scene);
    } catch (const sim::SceneError&) {
    }
    return 0;
}
