// orvex-sim: the firmware on the virtual meter.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/run.h"

// Prints the option summary to the stream it is given: stdout when help is asked for, stderr after
// an unknown option.
static void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvex-sim [--root DIR | --keep] [--scene FILE] [--for SECONDS] [--seed N] [--realtime] [--pace N]\n"
                 "                 [--summary FILE] [--lcd-png FILE] [--lcd-text] [-- FIRMWARE-OPTION]\n"
                 "  --root DIR      sandbox standing for the meter's files (a fresh one when not given)\n"
                 "  --keep          keep the fresh sandbox after the run (it is removed otherwise)\n"
                 "  --scene FILE    what the meter sees, as JSON (see scenes/)\n"
                 "  --for SECONDS   virtual time to run (default 60)\n"
                 "  --seed N        seed of the simulated noise (default 1)\n"
                 "  --realtime      sleep for real instead of running on virtual time\n"
                 "  --pace N        run virtual time at most N times as fast as real time\n"
                 "  --summary FILE  also write the run summary as JSON\n"
                 "  --lcd-png FILE  write the display at the end of the run as a PNG picture\n"
                 "  --lcd-text      print the display at the end of the run as text\n"
                 "  -- OPTION       the firmware's own command line, e.g. -- -v\n");
}

// Reads the command line into RunOptions and hands them to sim::run. The summary is printed only
// when run returns 0, and the exit status is then 1 if the run crashed and 0 otherwise. Bad or
// incomplete options exit with 2 before anything runs.
int main(int argc, char** argv)
{
    sim::RunOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the word after the current option and moves i past it, so the outer loop never
        // reads that word as an option. When the option is the last word, it exits at once with
        // status 2.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvex-sim: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            // Every word after "--" goes to the firmware untouched, even words that look like
            // simulator options, and the parse ends because i reaches argc.
            for (++i; i < argc; ++i) o.firmware_args.emplace_back(argv[i]);
        } else if (a == "--root") {
            o.root = value("a directory");
        } else if (a == "--scene") {
            o.scene_file = value("a file");
        } else if (a == "--for") {
            std::string v = value("a number of seconds");
            double s = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
            // The whole text must be a number: from_chars stops at the first character it cannot
            // use, so "60s" leaves p short of the end and is refused. The !(s > 0) form also
            // refuses NaN, and anything above 1e7 seconds is refused too.
            if (ec != std::errc() || p != v.data() + v.size() || !(s > 0) || s > 1e7) {
                std::fprintf(stderr, "orvex-sim: --for: \"%s\" is not a number of seconds above 0\n", v.c_str());
                return 2;
            }
            o.seconds = s;
        } else if (a == "--seed") {
            std::string v = value("a number");
            // The number is parsed straight into o.seed. A value outside that type's range sets ec
            // and is refused in the same way as a word that is not a number.
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seed);
            if (ec != std::errc() || p != v.data() + v.size()) {
                std::fprintf(stderr, "orvex-sim: --seed: \"%s\" is not a whole number\n", v.c_str());
                return 2;
            }
        } else if (a == "--pace") {
            std::string v = value("a factor");
            double f = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
            // The same whole-text check as for --for, with factors taken from just above 0 up to
            // 1e6.
            if (ec != std::errc() || p != v.data() + v.size() || !(f > 0) || f > 1e6) {
                std::fprintf(stderr, "orvex-sim: --pace: \"%s\" is not a factor above 0\n", v.c_str());
                return 2;
            }
            o.pace = f;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--summary") {
            o.summary_file = value("a file");
        } else if (a == "--lcd-png") {
            o.lcd_png = value("a file");
        } else if (a == "--lcd-text") {
            o.lcd_text = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "orvex-sim: unknown option \"%s\"\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    sim::RunSummary summary;
    // A nonzero rc means the run could not be carried out, and it is returned unchanged without
    // printing any summary.
    int rc = sim::run(o, summary);
    if (rc != 0) return rc;
    sim::print_summary(summary);
    return summary.crashed ? 1 : 0;
}
