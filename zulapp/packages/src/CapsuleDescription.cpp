/*
 * Computes a capsule's SHA-1 digest as 40 lower-case hex digits over its type, models and gels, in
 * that order. Version and items do not enter it, so capsules differing only there share a digest.
 */
#include "CapsuleDescription.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace ORK710_NS {

std::string Sha1HexDigest(const CapsuleDescription& description) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1;
    auto feed = [&](const std::string& text) {
        // After one failure ok stays false and later feeds do nothing, so a single check at the
        // end covers all steps.
        ok = ok && EVP_DigestUpdate(context.get(), text.data(), text.size()) == 1;
    };
    feed(description.type);
    for (const std::string& model : description.models) feed(model);
    for (const std::string& gel : description.gels) feed(gel);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 20;
    // Only an allocation failure inside libcrypto gets here.
    if (!ok) throw std::runtime_error("SHA-1 digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: a byte 0xA3 becomes "a3".
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    return text;
}

}  // namespace ORK710_NS
