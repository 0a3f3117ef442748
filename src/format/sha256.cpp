/*
 * Computes SHA-256 through an OpenSSL EVP digest context, kept behind a pointer to an incomplete
 * Context so that the header does not include libcrypto. The constructor creates and initialises
 * the context, update feeds it and finish reads the digest out. Every libcrypto failure throws
 * AbnormalTermination. digest_to_hex renders a finished digest as text.
 */
#include "format/sha256.h"

#include <openssl/evp.h>

#include "core/error.h"

namespace cdw_format {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  // If the constructor throws after context_ is built, this destructor still runs and frees any
  // context already allocated.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw cdw_core::AbnormalTermination("sha256 digest could not be initialised");
  }
}

// These are defaulted here, where Context is complete, because unique_ptr must see the complete
// type to destroy it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  // Empty input returns without calling into libcrypto.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    throw cdw_core::AbnormalTermination("sha256 digest update failed");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length is checked as well, so a success that filled fewer than 32 bytes is still treated
  // as a failure.
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    throw cdw_core::AbnormalTermination("sha256 digest finish failed");
  }
  return digest;
}

std::string digest_to_hex(const Sha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // The high nibble comes first, so byte 0xa5 becomes "a5".
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

}  // namespace cdw_format
