/*
 * Carries an XML schema as one literal and hands it out as a string with CR LF line ends. The
 * literal declares three document elements (root, module description and cable description) that
 * share the version and short-name types, so a change to either type affects all three. A root
 * with no entries is valid and its short names must be unique, while the other two need at least
 * one entry. The literal starts directly with the XML declaration because XML allows nothing
 * before it, not even a line break. The conversion runs once, on the first request.
 */
#include "setup/utilities/rootedit_schema.h"

namespace zv::setup {

namespace {

// Kept with LF in the source; the carried text has CR LF.
constexpr const char* kSchema = R"XSD(<?xml version="1.0" encoding="UTF-8"?>
<!-- Schema of the D-PDU API root description file (pdu_api_root.xml) and of
     the module and cable description files that its entries name. -->
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" elementFormDefault="qualified">

  <xs:simpleType name="STANDARD_VERSION">
    <xs:restriction base="xs:string">
      <xs:enumeration value="2.2.0"/>
    </xs:restriction>
  </xs:simpleType>

  <xs:simpleType name="SHORT_NAME_TYPE">
    <xs:restriction base="xs:string">
      <xs:minLength value="1"/>
      <xs:pattern value="[^\s]+"/>
    </xs:restriction>
  </xs:simpleType>

  <!-- A reference to a file: its URI (file:///C:/folder/name). -->
  <xs:complexType name="FILE_REFERENCE">
    <xs:attribute name="URI" type="xs:anyURI" use="required"/>
  </xs:complexType>

  <!-- One installed D-PDU API implementation. -->
  <xs:complexType name="MVCI_PDU_API_TYPE">
    <xs:sequence>
      <xs:element name="SHORT_NAME" type="SHORT_NAME_TYPE"/>
      <xs:element name="DESCRIPTION" type="xs:string"/>
      <xs:element name="SUPPLIER_NAME" type="xs:string"/>
      <xs:element name="LIBRARY_FILE" type="FILE_REFERENCE"/>
      <xs:element name="MODULE_DESCRIPTION_FILE" type="FILE_REFERENCE"/>
      <xs:element name="CABLE_DESCRIPTION_FILE" type="FILE_REFERENCE"/>
    </xs:sequence>
  </xs:complexType>

  <!-- The root description file: every installed implementation. -->
  <xs:element name="MVCI_PDU_API_ROOT">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="MVCI_PDU_API" type="MVCI_PDU_API_TYPE" minOccurs="0" maxOccurs="unbounded"/>
      </xs:sequence>
      <xs:attribute name="MVCI_PART2_STANDARD_VERSION" type="STANDARD_VERSION" use="required" fixed="2.2.0"/>
    </xs:complexType>
    <xs:unique name="UNIQUE_SHORT_NAME">
      <xs:selector xpath="MVCI_PDU_API"/>
      <xs:field xpath="SHORT_NAME"/>
    </xs:unique>
  </xs:element>

  <!-- Module description file: the interface modules an implementation serves. -->
  <xs:complexType name="MODULE_TYPE">
    <xs:sequence>
      <xs:element name="SHORT_NAME" type="SHORT_NAME_TYPE"/>
      <xs:element name="DESCRIPTION" type="xs:string" minOccurs="0"/>
      <xs:element name="SUPPLIER_NAME" type="xs:string" minOccurs="0"/>
      <xs:element name="PROTOCOL" type="SHORT_NAME_TYPE" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <xs:element name="MVCI_MODULE_DESCRIPTION">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="MODULE_TYPE" type="MODULE_TYPE" maxOccurs="unbounded"/>
      </xs:sequence>
      <xs:attribute name="MVCI_PART2_STANDARD_VERSION" type="STANDARD_VERSION" use="required" fixed="2.2.0"/>
    </xs:complexType>
  </xs:element>

  <!-- Cable description file: the cables and their pin assignments. -->
  <xs:complexType name="PIN_TYPE">
    <xs:attribute name="NUMBER" type="xs:positiveInteger" use="required"/>
    <xs:attribute name="SIGNAL" type="xs:string" use="required"/>
  </xs:complexType>

  <xs:complexType name="CABLE_TYPE">
    <xs:sequence>
      <xs:element name="SHORT_NAME" type="SHORT_NAME_TYPE"/>
      <xs:element name="DESCRIPTION" type="xs:string" minOccurs="0"/>
      <xs:element name="PIN" type="PIN_TYPE" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <xs:element name="MVCI_CABLE_DESCRIPTION">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="CABLE" type="CABLE_TYPE" maxOccurs="unbounded"/>
      </xs:sequence>
      <xs:attribute name="MVCI_PART2_STANDARD_VERSION" type="STANDARD_VERSION" use="required" fixed="2.2.0"/>
    </xs:complexType>
  </xs:element>

</xs:schema>
)XSD";

// Copies the text up to its terminating NUL and puts a CR before each LF, so "a\nb" (3 characters)
// becomes "a\r\nb" (4). It doesn't look at the preceding character: text that already had CR LF
// would come out as CR CR LF, so the input must use plain LF. Empty text gives an empty string.
std::string withCrLf(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    // The CR has to go out before the shared append below adds the LF itself.
    if (*p == '\n') out += '\r';
    out += *p;
  }
  return out;
}

}  // namespace

// The reference refers to one string that lives until static destruction, so callers can keep it
// without copying.
const std::string& rootFileSchema() {
  // A function-local static is built on the first call and, since C++11, only once even when
  // threads race to it. Building it here also avoids depending on the initialisation order of
  // other translation units.
  static const std::string schema = withCrLf(kSchema);
  return schema;
}

}  // namespace zv::setup
