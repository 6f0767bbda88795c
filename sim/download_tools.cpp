/*
 * Answers the firmware's wget, cp and chmod shell commands against the sandbox; the constructor
 * registers the three handlers with the meter. configure reads the scene's downloads table, keyed
 * by URL, into downloads. wget then looks each requested URL up in that table, follows redirect
 * entries and copies the served file or text into the sandbox through save, capped by the meter's
 * file-size limit. Firmware paths are made absolute with meter_path and mapped to host files with
 * meter_.host_path, where an empty result means the path cannot be reached. Each URL fetched,
 * redirect targets included, is added to fetched, and the bytes written add up in bytes_saved.
 */
#include "sim/download_tools.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace sim {

namespace {

// The tools run as root in its home directory.
std::string meter_path(const std::string& path) { return path.empty() || path[0] == '/' ? path : "/home/root/" + path; }

// Appends what a download serves to a host file, a chunk at a time (a
// served file may be far larger than memory), at most room bytes. Returns
// the bytes written, or -1 when either file fails; cut is set
// when more was served than there was room for.
long long save(const std::string& host, const DownloadTools::Download& d, uint64_t room, bool& cut)
{
    cut = false;
    std::ofstream out(host, std::ios::binary | std::ios::app);
    if (!out) return -1;
    long long written = 0;
    auto put = [&](const char* data, size_t n) {
        // room minus written never goes below zero, because put never writes past room: with room
        // 100 and a 65536-byte chunk, 100 bytes are written and cut is set.
        const size_t fits = static_cast<size_t>(std::min<uint64_t>(n, room - static_cast<uint64_t>(written)));
        out.write(data, static_cast<std::streamsize>(fits));
        written += static_cast<long long>(fits);
        if (fits < n) cut = true;
    };
    // An empty file field means the text is served. Empty text writes nothing and leaves cut
    // false, even when room is 0.
    if (d.file.empty()) {
        put(d.text.data(), d.text.size());
    } else {
        std::ifstream in(d.file, std::ios::binary);
        if (!in) return -1;
        std::vector<char> chunk(1 << 16);
        // Reading stops after the first chunk that did not fit, so a large served file is not read
        // past the limit. A short last chunk still has its gcount bytes written.
        while (!cut && in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (in.gcount() > 0) put(chunk.data(), static_cast<size_t>(in.gcount()));
        }
    }
    out.flush();
    // A failed write or flush makes the whole result -1, even if some bytes reached the file.
    return out ? written : -1;
}

// With empty text and append false this just creates or empties the file, which is how -O starts.
bool write_host(const std::string& host, const std::string& text, bool append)
{
    std::ofstream f(host, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!f) return false;
    f << text;
    return static_cast<bool>(f);
}

// The name wget saves a URL under: the last part of its path.
std::string url_file_name(const std::string& url)
{
    std::string path = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = path.find("://");
    const size_t host_end = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (host_end == std::string::npos) return "index.html";
    std::string name = path.substr(path.rfind('/') + 1);
    return name.empty() ? "index.html" : name;
}

// Maps a wget exit status taken from the scene to the line printed for it. Statuses without their
// own text print a generic one.
const char* wget_failure(int status)
{
    switch (status) {
    case 3: return "File I/O error.";
    case 4: return "Unable to establish connection.";
    case 5: return "Unable to establish SSL connection.";
    case 6: return "Username/Password Authentication Failed.";
    case 7: return "Protocol error.";
    case 8: return "ERROR 404: Not Found.";
    default: return "Failed.";
    }
}

// The schemes wget fetches.
bool wget_scheme(const std::string& url)
{
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("ftp://", 0) == 0;
}

// chmod's symbolic modes ("+x", "u+rw", "go-w", "a=r") and octal ones.
bool apply_mode(const std::string& mode, fs::perms& perms)
{
    // Digits only means an octal mode of up to four digits that replaces every permission bit, so
    // "755" gives 0755. Longer strings are rejected.
    if (!mode.empty() && mode.find_first_not_of("01234567") == std::string::npos) {
        if (mode.size() > 4) return false;
        perms = static_cast<fs::perms>(std::stoul(mode, nullptr, 8)) & fs::perms::mask;
        return true;
    }
    size_t i = 0;
    unsigned who = 0;
    // Each who letter adds its column of bits: "go" gives 0070 | 0007 = 0077, and a gives 0777.
    for (; i < mode.size() && std::string("ugoa").find(mode[i]) != std::string::npos; ++i)
        who |= mode[i] == 'u' ? 0700u : mode[i] == 'g' ? 0070u : mode[i] == 'o' ? 0007u : 0777u;
    if (i >= mode.size() || std::string("+-=").find(mode[i]) == std::string::npos) return false;
    // With no who letters, as in "+x", the change applies to all three classes.
    if (who == 0) who = 0777;
    const char op = mode[i++];
    unsigned bits = 0;
    for (; i < mode.size(); ++i) {
        if (mode[i] == 'r') bits |= 0444;
        else if (mode[i] == 'w') bits |= 0222;
        else if (mode[i] == 'x') bits |= 0111;
        else return false;
    }
    // For "go-w", bits 0222 masked by who 0077 leave 0022, which '-' clears. '=' first clears all
    // of who's bits, so "u=r" on 0755 gives 0455.
    bits &= who;
    unsigned p = static_cast<unsigned>(perms & fs::perms::mask);
    if (op == '+') p |= bits;
    else if (op == '-') p &= ~bits;
    else p = (p & ~who) | bits;
    perms = static_cast<fs::perms>(p);
    return true;
}

}  // namespace

// Each handler writes its messages into out and returns the exit status the real tool would give.
DownloadTools::DownloadTools(Meter& meter) : Model(meter)
{
    meter.on_shell("wget", [this](const std::vector<std::string>& a, std::string& out) { return wget(a, out); });
    meter.on_shell("cp", [this](const std::vector<std::string>& a, std::string& out) { return cp(a, out); });
    meter.on_shell("chmod", [this](const std::vector<std::string>& a, std::string& out) { return chmod(a, out); });
}

void DownloadTools::configure(Section& scene)
{
    auto s = scene.object("downloads");
    if (!s) return;
    // Each key must be a URL wget would fetch, and each entry must give exactly one of the four
    // kinds of answer.
    for (const std::string& url : s->keys()) {
        if (!wget_scheme(url)) s->fail(url, "expected an http://, https:// or ftp:// URL as the key");
        auto entry = s->object(url);
        Download d;
        const int given = entry->has("file") + entry->has("text") + entry->has("fail") + entry->has("redirect");
        if (given != 1) s->fail(url, "expected exactly one of \"file\", \"text\", \"fail\" and \"redirect\"");
        if (entry->has("file")) {
            const std::string file = entry->text("file", "");
            std::error_code ec;
            if (file.empty() || !fs::is_regular_file(file, ec)) entry->fail("file", "no such file: \"" + file + "\"");
            // The path is stored absolute, so the entry keeps pointing at the same host file
            // whatever the working directory is later.
            d.file = fs::absolute(file).string();
        }
        d.text = entry->text("text", "");
        d.redirect = entry->text("redirect", "");
        if (entry->has("redirect") && !wget_scheme(d.redirect))
            entry->fail("redirect", "expected an http://, https:// or ftp:// URL");
        d.fail = static_cast<int>(entry->integer("fail", 0, 1, 8));
        entry->finish();
        // A URL configured again replaces its entry. Entries that are not named again are kept.
        downloads[url] = d;
    }
    s->finish();
}

int DownloadTools::wget(const std::vector<std::string>& argv, std::string& out)
{
    bool quiet = false;
    int max_redirect = 20;  // wget's default
    std::string output, prefix = "/home/root";
    std::vector<std::string> urls;
    bool options = true;
    // Arguments are read in one pass. Words not starting with '-', and every word after "--", are
    // URLs. -O and -P take the next word, and their long forms take the text after '='.
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        auto next = [&]() -> const std::string* { return i + 1 < argv.size() ? &argv[++i] : nullptr; };
        if (!options || a.empty() || a[0] != '-') {
            urls.push_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a == "-O" || a == "-P") {
            const std::string* v = next();
            if (!v) {
                out = "wget: option requires an argument -- '" + a.substr(1) + "'\n";
                return 2;
            }
            (a == "-O" ? output : prefix) = *v;
        } else if (a.rfind("--output-document=", 0) == 0) {
            output = a.substr(18);
        } else if (a.rfind("--directory-prefix=", 0) == 0) {
            prefix = a.substr(19);
        } else if (a.rfind("--max-redirect=", 0) == 0) {
            const std::string n = a.substr(15);
            // At most six digits, so std::stoi cannot overflow. "--max-redirect=" with nothing
            // after it is rejected.
            if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) {
                out = "wget: --max-redirect: Invalid number '" + n + "'.\n";
                return 2;
            }
            max_redirect = std::stoi(n);
        } else if (a.rfind("--tries=", 0) == 0 || a.rfind("--timeout=", 0) == 0) {
            // Retries and time-outs do not change what the scene serves.
        } else {
            out = "wget: unrecognized option '" + a + "'\n";
            return 2;
        }
    }
    if (urls.empty()) {
        out = "wget: missing URL\n";
        return 1;
    }
    int status = 0;
    bool first = true;
    for (const std::string& url : urls) {
        fetched.push_back(url);
        std::string dest = output.empty() ? meter_path(prefix) + "/" + url_file_name(url) : meter_path(output);
        std::string host = meter_.host_path(dest);
        if (host.empty()) {
            // A path the sandbox cannot map ends wget with status 3, without trying the remaining
            // URLs.
            out += "wget: " + dest + ": Permission denied\n";
            return 3;
        }
        if (output.empty()) {
            // Like wget, never over an existing file: name.1, name.2, ...
            for (int n = 1; fs::exists(host); ++n) host = meter_.host_path(dest + "." + std::to_string(n));
        } else if (first) {
            // -O opens (and empties) its file before anything is fetched.
            if (!write_host(host, "", false)) {
                out += "wget: " + dest + ": No such file or directory\n";
                return 3;
            }
        }
        // Only the first URL empties the -O file. Later URLs are appended to it, since save opens
        // in append mode.
        first = false;
        // Redirections are followed, to any URL wget fetches, up to the
        // limit; the file keeps the first URL's name.
        std::string at = url;
        auto it = downloads.find(at);
        int hops = 0;
        // hops counts redirects followed. With max_redirect 1 and A redirecting to B and B to C, A
        // is followed (hops 1); B's redirect is printed and then breaks, so the check below
        // reports the limit exceeded. With max_redirect 0 not even the first redirect is followed.
        while (it != downloads.end() && !it->second.redirect.empty() && hops <= max_redirect) {
            if (!quiet) out += "--  " + at + "\nLocation: " + it->second.redirect + " [following]\n";
            if (hops++ == max_redirect) break;
            at = it->second.redirect;
            fetched.push_back(at);
            it = downloads.find(at);
        }
        if (it != downloads.end() && !it->second.redirect.empty()) {
            if (!quiet) out += std::to_string(max_redirect) + " redirections exceeded.\n";
            status = 8;
            continue;
        }
        // A URL missing from the scene fails with status 8. Each failure sets status and moves on,
        // so the exit status is the last failure's even when later URLs succeed.
        const int fail = it == downloads.end() ? 8 : it->second.fail;
        if (fail != 0) {
            if (!quiet) out += "--  " + at + "\n" + wget_failure(fail) + "\n";
            status = fail;
            continue;
        }
        // The kernel's file-size limit of the process (run_program_limited)
        // counts what the file holds already.
        const uint64_t limit = meter_.file_size_limit();
        std::error_code ec;
        // What the file already holds counts toward the limit. With a limit of 1000 and 600 bytes
        // held, at most 400 are written; with -O and several URLs, each later URL gets what the
        // earlier ones left.
        const uint64_t held = fs::exists(host, ec) ? fs::file_size(host, ec) : 0;
        bool cut = false;
        // A served host file that can no longer be opened is reported as status 8, not as an I/O
        // error.
        if (!it->second.file.empty() && !std::ifstream(it->second.file, std::ios::binary)) {
            if (!quiet) out += "--  " + url + "\n" + wget_failure(8) + "\n";
            status = 8;
            continue;
        }
        // limit > held keeps the unsigned subtraction from wrapping, so a file at or over the
        // limit gets room 0.
        const long long saved = save(host, it->second, limit > held ? limit - held : 0, cut);
        if (saved < 0) {
            out += "wget: " + dest + ": No such file or directory\n";
            return 3;
        }
        // Bytes are counted even when cut, since what fit was written.
        bytes_saved += static_cast<uint64_t>(saved);
        // A write past the limit: SIGXFSZ ends wget where it stands.
        if (cut) return -1;
        if (!quiet) out += "--  " + url + "\nSaving to: '" + dest + "'\n";
    }
    return status;
}

int DownloadTools::cp(const std::vector<std::string>& argv, std::string& out)
{
    std::vector<std::string> paths;
    bool options = true;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            if (a != "-f") {
                out = "cp: invalid option -- '" + a.substr(1) + "'\n";
                return 1;
            }
        } else {
            paths.push_back(a);
        }
    }
    // Exactly two operands are needed; zero and one give different messages.
    if (paths.size() != 2) {
        out = paths.empty() ? "cp: missing file operand\n" : "cp: missing destination file operand\n";
        return 1;
    }
    const std::string src = meter_path(paths[0]);
    std::string dst = meter_path(paths[1]);
    const std::string hsrc = meter_.host_path(src);
    std::string hdst = meter_.host_path(dst);
    std::error_code ec;
    if (hsrc.empty() || !fs::is_regular_file(hsrc, ec)) {
        out = "cp: cannot stat '" + paths[0] + "': No such file or directory\n";
        return 1;
    }
    // A destination that is a directory receives the file under the source's host file name, so
    // copying a.bin into /data writes /data/a.bin.
    if (!hdst.empty() && fs::is_directory(hdst, ec)) hdst += "/" + fs::path(hsrc).filename().string();
    if (hdst.empty() || !fs::copy_file(hsrc, hdst, fs::copy_options::overwrite_existing, ec)) {
        out = "cp: cannot create regular file '" + paths[1] + "': No such file or directory\n";
        return 1;
    }
    return 0;
}

int DownloadTools::chmod(const std::vector<std::string>& argv, std::string& out)
{
    std::vector<std::string> args;
    bool options = true;
    for (size_t i = 1; i < argv.size(); ++i) {
        // The first remaining word is the mode and the rest are files. Only "--" words are
        // dropped: the first ends option handling and any later one is kept as an operand.
        if (options && argv[i] == "--") options = false;
        else args.push_back(argv[i]);
    }
    if (args.size() < 2) {
        out = args.empty() ? "chmod: missing operand\n" : "chmod: missing operand after '" + args[0] + "'\n";
        return 1;
    }
    int status = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string host = meter_.host_path(meter_path(args[i]));
        std::error_code ec;
        if (host.empty() || !fs::exists(host, ec)) {
            out += "chmod: cannot access '" + args[i] + "': No such file or directory\n";
            status = 1;
            continue;
        }
        // The mode is applied to each file's own current permissions, so "+x" keeps each file's
        // other bits. An invalid mode ends the command with status 1 and replaces what was already
        // in out.
        fs::perms perms = fs::status(host, ec).permissions();
        if (!apply_mode(args[0], perms)) {
            out = "chmod: invalid mode: '" + args[0] + "'\n";
            return 1;
        }
        // replace sets exactly the computed bits. A failure on one file is reported and the
        // remaining files are still tried.
        fs::permissions(host, perms, fs::perm_options::replace, ec);
        if (ec) {
            out += "chmod: changing permissions of '" + args[i] + "': " + ec.message() + "\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace sim
