// orvex-launcher: what the meter's service starts. Runs the newest firmware
// update in /home/root whose signature verifies, and rolls a new one back
// to the previous file when it keeps failing in its first minutes.
#include <charconv>
#include <cstdio>
#include <string>

#include "tools/launcher/launcher.h"

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvex-launcher [--home DIR] [--key FILE] [--factory FILE] [--state FILE] [--note FILE]\n"
                 "                      [--probation SECONDS] [--attempts N] [--pause SECONDS]\n"
                 "  --home DIR           where firmware updates are downloaded (default /home/root)\n"
                 "  --key FILE           public key of the updates (default DIR/config/firmware-key.pem)\n"
                 "  --factory FILE       the firmware installed with the package (default /usr/bin/orvex)\n"
                 "  --state FILE         what the launcher remembers (default DIR/.orvex-launcher)\n"
                 "  --note FILE          a roll-back told to the next start message (default DIR/config/rollback.txt)\n"
                 "  --probation SECONDS  how long a new file must run to be kept (default 180)\n"
                 "  --attempts N         failed starts before a new file is rolled back (default 3)\n"
                 "  --pause SECONDS      between a failed start and the next (default 2)\n");
}

// Parses all of text as a double and accepts it only within [lo, hi]. Trailing characters such as
// "3s" fail because p must reach the end, and from_chars skips no leading whitespace.
bool number(const std::string& text, double& out, double lo, double hi)
{
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv)
{
    launcher::Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        // Every option except -h takes a value, so an option in the last place is rejected whether
        // known or not: "orvex-launcher --home" exits 2.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "orvex-launcher: unknown option or missing value: \"%s\"\n", a.c_str());
            usage(stderr);
            return 2;
        }
        const std::string v = argv[++i];
        double n = 0;
        // String options take any value, even an empty one. An empty key, state or note then falls
        // back to its default below, while an empty home or factory stops start-up.
        if (a == "--home") s.home = v;
        else if (a == "--key") s.key = v;
        else if (a == "--factory") s.factory = v;
        else if (a == "--state") s.state = v;
        else if (a == "--note") s.note = v;
        else if (a == "--probation" && number(v, n, 0.01, 86400)) s.probation_s = n;
        else if (a == "--attempts" && number(v, n, 1, 100) && n == static_cast<int>(n)) s.attempts = static_cast<int>(n);
        else if (a == "--pause" && number(v, n, 0, 3600)) s.pause_s = n;
        else {
            std::fprintf(stderr, "orvex-launcher: bad option or value: %s \"%s\"\n", a.c_str(), v.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Defaults built from home are filled in only after all options are read, so option order does
    // not matter: "--home /data" alone gives key "/data/config/firmware-key.pem".
    if (s.home.empty() || s.factory.empty()) {
        usage(stderr);
        return 2;
    }
    if (s.key.empty()) s.key = s.home + "/config/firmware-key.pem";
    if (s.state.empty()) s.state = s.home + "/.orvex-launcher";
    if (s.note.empty()) s.note = s.home + "/config/rollback.txt";
    // The process exits with whatever run returns.
    return launcher::run(s);
}
