// The XML schema that rootedit writes as pdu.xsd beside a new root
// description file: the root description file's elements as this package
// writes and reads them, and the module and cable description files it
// names. 8-bit text with CR LF line ends, written byte for byte.
#pragma once

#include <string>

namespace zv::setup {

const std::string& rootFileSchema();

}  // namespace zv::setup
