// SHA-256 of a file, for the manifest line written when a day file is closed: a copy made later
// can be checked against it with sha256sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace navlog {

class sha256 {
  public:
    sha256();
    void update(const void *data, std::size_t size);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string hexDigest();

  private:
    void block(const std::uint8_t *p);
    std::uint32_t h_[8];
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

std::string sha256Text(std::string_view text);
// Empty when the file cannot be read.
std::string sha256File(const std::string &path);

}  // namespace navlog
