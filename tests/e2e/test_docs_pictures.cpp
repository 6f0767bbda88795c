// The pictures of docs/ are what their documented commands make today:
// scripts/docs-pictures.sh runs every one of them into a scratch directory,
// and each picture of docs/ must be made by it, dot for dot (the decoded
// pixels are compared, not the PNG bytes, which depend on the encoder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <png.h>
#include <set>
#include <string>
#include <vector>

#include "orvex_paths.h"
#include "tests/fixture.h"

namespace {

struct Picture {
    bool read = false;
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Picture decode(const std::string& path)
{
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
    image.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return p;
    }
    p.width = image.width;
    p.height = image.height;
    p.read = true;
    return p;
}

// The first differing dot, as "x,y", or "" when the pictures are the same.
std::string first_difference(const Picture& a, const Picture& b)
{
    if (a.width != b.width || a.height != b.height)
        return "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " against " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    for (size_t i = 0; i < a.rgb.size(); ++i)
        if (a.rgb[i] != b.rgb[i])
            return "at " + std::to_string(i / 3 % a.width) + "," + std::to_string(i / 3 / a.width);
    return "";
}

TEST(DocsPictures, EveryPictureIsWhatItsCommandMakes)
{
    orvex_test::TempDir dir;
    const std::string made = dir.path() + "/docs";
    const std::string src = ORVEX_SOURCE_DIR;
    const std::string bin = ORVEX_BINARY_DIR;
    const std::string cmd = "ORVEX_SIM=" + bin + "/orvex-sim ORVEX_ANALYZE=" + bin + "/orvex-analyze sh " + src +
                            "/scripts/docs-pictures.sh " + made + " > " + dir.path() + "/log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << orvex_test::slurp(dir.path() + "/log");

    std::set<std::string> documented;
    for (const auto& e : std::filesystem::directory_iterator(src + "/docs"))
        if (e.path().extension() == ".png") documented.insert(e.path().filename().string());
    ASSERT_FALSE(documented.empty());
    for (const auto& name : documented) {
        SCOPED_TRACE(name);
        const Picture in_docs = decode(src + "/docs/" + name);
        const Picture now = decode(made + "/" + name);
        ASSERT_TRUE(in_docs.read);
        ASSERT_TRUE(now.read) << "no command makes it";
        EXPECT_EQ(first_difference(in_docs, now), "") << "stale: run scripts/docs-pictures.sh and look at it";
    }
    // And the script makes nothing that docs/ does not show.
    for (const auto& e : std::filesystem::directory_iterator(made))
        EXPECT_TRUE(documented.count(e.path().filename().string())) << e.path().filename();
}

}  // namespace
