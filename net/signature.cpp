/*
 * Signs and verifies firmware release statements with OpenSSL, and parses the dotted versions they
 * carry. statement builds the four signed lines, and signature_sign_release adds a base64
 * signature line after them. signature_read_release parses a file strictly, line by line, and
 * verifies the bytes exactly as they were written, filling the caller's release only when every
 * check passes. Owned with Free frees every OpenSSL object on each return path. Sha256Stream wraps
 * an incremental digest context whose ok_ flag, once it turns false, stays false.
 */
#include "net/signature.h"

#include <array>
#include <charconv>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

// Gives one deleter overload per OpenSSL type, so Owned<T> picks the matching free function from
// the pointer type.
struct Free {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

Owned<BIO> memory_bio(std::string_view text)
{
    // The memory BIO reads text in place, so text must outlive the BIO, as it does in each caller.
    return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Ed25519 and Ed448 take the message whole; the others its digest.
const EVP_MD* digest_for(EVP_PKEY* key)
{
    // signature_sign and signature_verify both choose the digest here, so the two always agree for
    // a given key type.
    const int id = EVP_PKEY_get_id(key);
    return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

constexpr char kReleaseHeader[] = "orvex firmware release";

std::string statement(const SignedRelease& r)
{
    return std::string(kReleaseHeader) + "\nversion " + r.version + "\nsize " + std::to_string(r.size) + "\nsha256 " +
           r.sha256 + "\n";
}

bool hex_digest(std::string_view s)
{
    // Only lower-case hex of exactly 64 digits passes, so each digest has a single accepted
    // spelling.
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool well_formed(const SignedRelease& r) { return signature_version_valid(r.version) && hex_digest(r.sha256); }

// The next line of text without its newline; false when none is left.
bool next_line(std::string_view& rest, std::string_view& line)
{
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
}

// "key value" with exactly that key and one blank.
bool field(std::string_view line, std::string_view key, std::string_view& value)
{
    // The key must open the line and be followed by exactly one blank and a non-empty value. "size
    // " alone fails, and "version  3.2" yields " 3.2", which the version check then rejects.
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
    value = line.substr(key.size() + 1);
    return true;
}

std::string base64(std::string_view data)
{
    // Allows 4 characters per 3 bytes, rounded up, plus the terminator EVP_EncodeBlock writes. A
    // 64-byte Ed25519 signature gets 89 bytes, and n is 88.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool unbase64(std::string_view text, std::string& out)
{
    // Checks the length and alphabet before decoding; a text that is not a multiple of 4 in length
    // cannot be whole base64.
    if (text.empty() || text.size() % 4 != 0 || text.size() > SIGNATURE_FILE_MAX) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    out.assign(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // The decoder counts the padding as bytes.
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    // For 88 characters ending in "==", the decoder reports 66 bytes, and the string keeps 64.
    out.resize(static_cast<size_t>(n) - pad);
    // Only the one text that encodes these bytes: padding bits set or '='
    // inside would let other texts pass for the same signature.
    return base64(out) == text;
}

bool version_numbers(std::string_view version, std::array<unsigned long, 4>& parts)
{
    // Zeroing first pads short versions, so "3.2" becomes {3,2,0,0} and equals "3.2.0".
    parts = {};
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
        // An empty part fails, so "3..2", ".3" and "3." are rejected, as are parts over six digits
        // and a fifth part.
        if (part.empty() || part.size() > 6 || count == parts.size()) return false;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        // The whole part must be consumed, so "3a" fails. from_chars also takes no sign, so each
        // part is digits only.
        if (ec != std::errc() || end != part.data() + part.size()) return false;
        ++count;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string pem_text(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The BIO's bytes are copied out before the caller frees the BIO.
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

struct Sha256Stream::Context {
    Owned<EVP_MD_CTX> md{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : ctx_(new Context)
{
    // ok_ is false when allocation or initialisation fails, so every later update and finish fails
    // as well.
    ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(const void* data, size_t n)
{
    // Once ok_ is false, no further data reaches OpenSSL, and bytes_ counts only bytes that were
    // hashed.
    ok_ = ok_ && EVP_DigestUpdate(ctx_->md.get(), data, n) == 1;
    if (ok_) bytes_ += n;
    return ok_;
}

std::string Sha256Stream::finish()
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_->md.get(), md, &n) != 1) return {};
    // A stream finishes once: later finish calls return empty and later updates return false.
    ok_ = false;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high nibble first, so the 32 bytes of SHA-256 give 64
    // characters.
    for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
}

bool signature_version_valid(std::string_view version)
{
    std::array<unsigned long, 4> parts;
    return version_numbers(version, parts);
}

int signature_compare_versions(std::string_view a, std::string_view b)
{
    std::array<unsigned long, 4> x, y;
    version_numbers(a, x);
    version_numbers(b, y);
    // std::array compares element by element, so {3,10,0,0} is newer than {3,9,0,0}.
    return x < y ? -1 : x > y ? 1 : 0;
}

bool signature_sign_release(std::string_view private_key_pem, const SignedRelease& release,
                            std::string& signature_file)
{
    // A malformed release is rejected before any signing, so no signature file is written for it.
    if (!well_formed(release)) return false;
    const std::string text = statement(release);
    std::string signature;
    if (!signature_sign(private_key_pem, text, signature)) return false;
    // The signature line follows the four signed lines, so the file's first four lines are exactly
    // the signed text.
    signature_file = text + "signature " + base64(signature) + "\n";
    return true;
}

bool signature_read_release(std::string_view public_key_pem, std::string_view signature_file,
                            SignedRelease& release)
{
    if (signature_file.size() > SIGNATURE_FILE_MAX) return false;
    std::string_view rest = signature_file, line, version, size, sha256, sig;
    // Lines end only at '\n'. A carriage return stays in the line, so a header ending in "\r"
    // fails to match.
    if (!next_line(rest, line) || line != kReleaseHeader) return false;
    if (!next_line(rest, line) || !field(line, "version", version)) return false;
    if (!next_line(rest, line) || !field(line, "size", size)) return false;
    if (!next_line(rest, line) || !field(line, "sha256", sha256)) return false;
    // signed_part is the first four lines, newlines included, exactly as the file has them.
    const std::string_view signed_part = signature_file.substr(0, signature_file.size() - rest.size());
    // The signature line ends the file; its newline may be missing.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (!field(rest, "signature", sig) || sig.find('\n') != std::string_view::npos) return false;
    SignedRelease r;
    r.version = version;
    r.sha256 = sha256;
    // Up to 20 digits and no leading zero (except "0" itself), so each size has one spelling;
    // from_chars reports a value beyond uint64_t as an error.
    if (size.size() > 20 || (size.size() > 1 && size[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), r.size);
    if (ec != std::errc() || end != size.data() + size.size()) return false;
    std::string signature;
    // Syntax checks run before the signature check, so a malformed file fails without touching the
    // key.
    if (!well_formed(r) || !unbase64(sig, signature)) return false;
    // The statement as written, not as re-made: only signed bytes count.
    if (!signature_verify(public_key_pem, signed_part, signature)) return false;
    // release is assigned only after verification, so a failed read leaves the caller's value
    // unchanged.
    release = r;
    return true;
}

bool signature_verify(std::string_view public_key_pem, std::string_view data, std::string_view signature)
{
    if (signature.empty()) return false;
    auto bio = memory_bio(public_key_pem);
    if (!bio) return false;
    Owned<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return false;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest_for(key.get()), nullptr, key.get()) != 1)
        return false;
    // The one-shot call is needed for Ed25519 and Ed448, which cannot hash in steps; only a return
    // of 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool signature_sign(std::string_view private_key_pem, std::string_view data, std::string& signature)
{
    auto bio = memory_bio(private_key_pem);
    if (!bio) return false;
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return false;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest_for(key.get()), nullptr, key.get()) != 1) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t length = 0;
    // The first call only reports the largest signature length. The second writes the signature
    // and may report a shorter one, hence the resize.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, in, data.size()) != 1) return false;
    signature.assign(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in, data.size()) != 1)
        return false;
    signature.resize(length);
    return true;
}

bool signature_make_keys(std::string& private_key_pem, std::string& public_key_pem)
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return false;
    Owned<EVP_PKEY> key(raw);
    Owned<BIO> priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
    if (!priv || !pub) return false;
    // The null cipher writes the private key as unencrypted PEM.
    if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
    if (PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) return false;
    private_key_pem = pem_text(priv.get());
    public_key_pem = pem_text(pub.get());
    // An empty PEM text from either BIO counts as failure.
    return !private_key_pem.empty() && !public_key_pem.empty();
}
