// The start-up environment of the firmware on the meter: picks the newest
// firmware update whose signature verifies, runs it, and rolls a new one
// back when it keeps failing in its first minutes.
#pragma once

#include <string>
#include <vector>

namespace launcher {

struct Settings {
    std::string home = "/home/root";                // where updates are downloaded
    std::string key;                                // default: home + "/config/firmware-key.pem"
    std::string factory = "/usr/bin/orvex";         // the packaged firmware, the last resort
    std::string state;                              // default: home + "/.orvex-launcher"
    std::string note;                               // default: home + "/config/rollback.txt"
    double probation_s = 180;                       // a new file must run this long to be kept
    int attempts = 3;                               // failed starts before a new file is dropped
    double pause_s = 2;                             // between a failed start and the next
};

// A firmware file that may be run; digest is the SHA-256 of its contents.
struct Candidate {
    std::string name;  // file name in home
    std::string digest;
    long long changed_ns = 0;  // status-change time: when it was downloaded
};

// The launcher's memory across starts of the meter.
struct State {
    std::string trying_digest, trying_name;  // a new file under probation
    int tries = 0;                           // its starts not (yet) confirmed
    std::string last_end;                    // how its last start ended, when seen
    std::vector<std::pair<std::string, std::string>> good, bad;  // digest, name
};

bool load_state(const std::string& path, State& state);
bool save_state(const std::string& path, const State& state);

// Verified update files of home, newest first; those marked bad are left
// out. Files without a good signature are never listed (and said so on
// standard error).
std::vector<Candidate> scan(const Settings& s, const State& state);

// Runs forever: choose, run, watch, roll back. Returns only on SIGTERM or
// SIGINT (with 0), or when nothing at all can be run.
int run(const Settings& s);

}  // namespace launcher
