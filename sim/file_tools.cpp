/*
 * Expands globs in absolute argument words and answers the firmware's rm command, both resolving
 * firmware paths into the sandbox through the meter's host_path. expand_globs rewrites an argument
 * list, and FileTools registers the rm handler with the meter's shell in its constructor.
 */
#include "sim/file_tools.h"

#include <algorithm>
#include <filesystem>
#include <fnmatch.h>

namespace sim {

namespace {

namespace fs = std::filesystem;

bool is_pattern(const std::string& w) { return !w.empty() && w[0] == '/' && w.find_first_of("*?") != std::string::npos; }

}  // namespace

std::vector<std::string> expand_globs(std::vector<std::string> argv, const Meter& meter)
{
    std::vector<std::string> out;
    for (auto& word : argv) {
        if (!is_pattern(word)) {
            out.push_back(std::move(word));
            continue;
        }
        const size_t slash = word.rfind('/');
        const std::string dir = word.substr(0, slash + 1);
        const std::string pattern = word.substr(slash + 1);
        std::vector<std::string> matches;
        const std::string host = meter.host_path(dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir);
        std::error_code ec;
        // Wildcards in the directory part are not expanded, so the word stays as typed. A
        // directory that cannot be listed gives no matches.
        if (!host.empty() && dir.find_first_of("*?") == std::string::npos)
            for (const auto& entry : fs::directory_iterator(host, ec)) {
                const std::string name = entry.path().filename().string();
                // FNM_PERIOD keeps * and ? from matching a leading dot, so hidden names are left
                // out as in the shell.
                if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) matches.push_back(dir + name);
            }
        if (matches.empty()) {
            out.push_back(std::move(word));
        } else {
            std::sort(matches.begin(), matches.end());
            out.insert(out.end(), matches.begin(), matches.end());
        }
    }
    return out;
}

FileTools::FileTools(Meter& meter) : Model(meter)
{
    meter.on_shell("rm", [this](const std::vector<std::string>& argv, std::string& out) {
        bool recursive = false, force = false;
        std::vector<std::string> paths;
        for (size_t i = 1; i < argv.size(); ++i) {
            const std::string& a = argv[i];
            // Options are read only before the first operand and may be combined, as in "-rf". A
            // lone "-" is an operand.
            if (a.size() > 1 && a[0] == '-' && paths.empty()) {
                for (char c : a.substr(1)) {
                    if (c == 'r' || c == 'R') recursive = true;
                    else if (c == 'f') force = true;
                    else {
                        out += "rm: invalid option -- '" + std::string(1, c) + "'\n";
                        return 1;
                    }
                }
            } else {
                paths.push_back(a);
            }
        }
        if (paths.empty()) {
            if (force) return 0;
            out += "rm: missing operand\n";
            return 1;
        }
        int status = 0;
        for (const auto& p : paths) {
            // rm removes a link, not what it points at.
            const std::string host = meter_.host_path(p, false);
            const std::string target = meter_.host_path(p);
            std::error_code ec;
            // Device files of the models are not the sandbox's to remove.
            if (host.empty() || meter_.exists(p.c_str()) != (!target.empty() && fs::exists(target, ec))) {
                out += "rm: cannot remove '" + p + "': Operation not permitted\n";
                status = 1;
                continue;
            }
            // symlink_status looks at the link itself, so a dangling link still counts as present
            // and is removed.
            const auto st = fs::symlink_status(host, ec);
            if (!fs::exists(st)) {
                if (!force) {
                    out += "rm: cannot remove '" + p + "': No such file or directory\n";
                    status = 1;
                }
                continue;
            }
            if (fs::is_directory(st) && !recursive) {
                out += "rm: cannot remove '" + p + "': Is a directory\n";
                status = 1;
                continue;
            }
            // remove_all removes a plain file as well as a directory tree.
            fs::remove_all(host, ec);
            if (ec) {
                out += "rm: cannot remove '" + p + "': " + ec.message() + "\n";
                status = 1;
            }
        }
        return status;
    });
}

}  // namespace sim
