// Resources carried inside a program (what FindResource/LoadResource give on
// the original platform). The bytes are embedded at build time with
// zv_embed_resources() (platform/resources.cmake), which generates a source
// file that registers each one before main() runs.
#pragma once

#include <cstddef>
#include <optional>

namespace zv::platform {

constexpr int kResourceTypeRcData = 10;  // RT_RCDATA

struct ResourceData {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// The resource of `type` with `number`, nullopt when the program has none.
std::optional<ResourceData> findResource(int type, int number);

// Used by the generated registration code only.
struct ResourceRegistration {
  ResourceRegistration(int type, int number, const unsigned char* begin, const unsigned char* end);
};

}  // namespace zv::platform
