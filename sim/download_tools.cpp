#include "sim/download_tools.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace sim {

namespace {

// The tools run as root in its home directory.
std::string meter_path(const std::string& path) { return path.empty() || path[0] == '/' ? path : "/home/root/" + path; }

bool read_host(const std::string& host, std::string& text)
{
    std::ifstream f(host, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return true;
}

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

// chmod's symbolic modes ("+x", "u+rw", "go-w", "a=r") and octal ones.
bool apply_mode(const std::string& mode, fs::perms& perms)
{
    if (!mode.empty() && mode.find_first_not_of("01234567") == std::string::npos) {
        if (mode.size() > 4) return false;
        perms = static_cast<fs::perms>(std::stoul(mode, nullptr, 8)) & fs::perms::mask;
        return true;
    }
    size_t i = 0;
    unsigned who = 0;
    for (; i < mode.size() && std::string("ugoa").find(mode[i]) != std::string::npos; ++i)
        who |= mode[i] == 'u' ? 0700u : mode[i] == 'g' ? 0070u : mode[i] == 'o' ? 0007u : 0777u;
    if (i >= mode.size() || std::string("+-=").find(mode[i]) == std::string::npos) return false;
    if (who == 0) who = 0777;
    const char op = mode[i++];
    unsigned bits = 0;
    for (; i < mode.size(); ++i) {
        if (mode[i] == 'r') bits |= 0444;
        else if (mode[i] == 'w') bits |= 0222;
        else if (mode[i] == 'x') bits |= 0111;
        else return false;
    }
    bits &= who;
    unsigned p = static_cast<unsigned>(perms & fs::perms::mask);
    if (op == '+') p |= bits;
    else if (op == '-') p &= ~bits;
    else p = (p & ~who) | bits;
    perms = static_cast<fs::perms>(p);
    return true;
}

}  // namespace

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
    for (const std::string& url : s->keys()) {
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
            s->fail(url, "expected an http:// or https:// URL as the key");
        auto entry = s->object(url);
        Download d;
        const int given = entry->has("file") + entry->has("text") + entry->has("fail");
        if (given != 1) s->fail(url, "expected exactly one of \"file\", \"text\" and \"fail\"");
        if (entry->has("file")) {
            const std::string file = entry->text("file", "");
            std::error_code ec;
            if (file.empty() || !fs::is_regular_file(file, ec)) entry->fail("file", "no such file: \"" + file + "\"");
            d.file = fs::absolute(file).string();
        }
        d.text = entry->text("text", "");
        d.fail = static_cast<int>(entry->integer("fail", 0, 1, 8));
        entry->finish();
        downloads[url] = d;
    }
    s->finish();
}

int DownloadTools::wget(const std::vector<std::string>& argv, std::string& out)
{
    bool quiet = false;
    std::string output, prefix = "/home/root";
    std::vector<std::string> urls;
    bool options = true;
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
        first = false;
        auto it = downloads.find(url);
        const int fail = it == downloads.end() ? 8 : it->second.fail;
        if (fail != 0) {
            if (!quiet) out += "--  " + url + "\n" + wget_failure(fail) + "\n";
            status = fail;
            continue;
        }
        std::string body = it->second.text;
        if (!it->second.file.empty() && !read_host(it->second.file, body)) {
            if (!quiet) out += "--  " + url + "\n" + wget_failure(8) + "\n";
            status = 8;
            continue;
        }
        if (!write_host(host, body, !output.empty())) {
            out += "wget: " + dest + ": No such file or directory\n";
            return 3;
        }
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
        fs::perms perms = fs::status(host, ec).permissions();
        if (!apply_mode(args[0], perms)) {
            out = "chmod: invalid mode: '" + args[0] + "'\n";
            return 1;
        }
        fs::permissions(host, perms, fs::perm_options::replace, ec);
        if (ec) {
            out += "chmod: changing permissions of '" + args[i] + "': " + ec.message() + "\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace sim
