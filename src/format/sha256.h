// SHA-256 over a stream of byte pieces, backed by libcrypto's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cdw_format {

inline constexpr size_t SHA256_DIGEST_BYTES = 32;
using Sha256Digest = std::array<uint8_t, SHA256_DIGEST_BYTES>;

class Sha256 {
 public:
  // A failure of libcrypto itself (it cannot allocate or initialise a
  // digest context) throws AbnormalTermination: there is no partial result.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Each digest byte as two lowercase hexadecimal digits, most significant
// nibble first: 64 characters.
std::string digest_to_hex(const Sha256Digest& digest);

}  // namespace cdw_format
