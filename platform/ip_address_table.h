// The IPv4 address table (GetIpAddrTable on the original platform), read
// through rtnetlink. A row stands for one IPv4 address of an interface that
// is up; addresses of interfaces that are down are not listed. Rows are
// plain, fully initialised records, so two reads of an unchanged table
// compare equal byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zv::platform {

constexpr uint16_t kIpAddrPrimary = 0x0001;    // MIB_IPADDR_PRIMARY
constexpr uint16_t kIpAddrDynamic = 0x0004;    // MIB_IPADDR_DYNAMIC
constexpr uint16_t kIpAddrDisconnected = 0x0008;

struct IpAddrRow {
  uint32_t addr;       // network byte order
  uint32_t index;      // interface index
  uint32_t mask;       // network byte order
  uint32_t bcastAddr;  // low bit of the broadcast address, as the original gives it
  uint32_t reasmSize;
  uint16_t unused1;
  uint16_t type;       // kIpAddrPrimary for the first address of its subnet
};
static_assert(sizeof(IpAddrRow) == 24, "IpAddrRow must have no padding");

// Reads the table, sorted ascending by address. False when the kernel
// cannot be asked; `rows` is then unchanged.
bool readIpAddressTable(std::vector<IpAddrRow>& rows);

// Where a component takes its table from; tests put a fake in its place.
using IpAddressTableSource = std::function<bool(std::vector<IpAddrRow>&)>;

// Dotted text of an address in network order ("10.0.0.1").
void formatIpv4(uint32_t addrNetworkOrder, char* out, unsigned outSize);

}  // namespace zv::platform
