#include "net/signature.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct Free {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

Owned<BIO> memory_bio(std::string_view text)
{
    return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Ed25519 and Ed448 take the message whole; the others its digest.
const EVP_MD* digest_for(EVP_PKEY* key)
{
    const int id = EVP_PKEY_get_id(key);
    return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

std::string pem_text(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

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
    if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
    if (PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) return false;
    private_key_pem = pem_text(priv.get());
    public_key_pem = pem_text(pub.get());
    return !private_key_pem.empty() && !public_key_pem.empty();
}
