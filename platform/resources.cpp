/*
 * Keeps one program-wide list of embedded byte ranges, filled by ResourceRegistration constructors
 * and searched in order by findResource.
 */
#include "platform/resources.h"

#include <vector>

namespace zv::platform {

namespace {

struct Entry {
  int type;
  int number;
  ResourceData data;
};

// Filled by static initialisers before main(); read-only afterwards.
std::vector<Entry>& table() {
  // Built on first use, so registrations from other source files work whatever order their static
  // initialisers run in.
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

ResourceRegistration::ResourceRegistration(int type, int number, const unsigned char* begin,
                                           const unsigned char* end) {
  table().push_back({type, number, {begin, static_cast<size_t>(end - begin)}});
}

std::optional<ResourceData> findResource(int type, int number) {
  for (const Entry& e : table()) {
    if (e.type == type && e.number == number) return e.data;
  }
  return std::nullopt;
}

}  // namespace zv::platform
