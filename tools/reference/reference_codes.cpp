// docs/codes.md: every code the server sends in an acknowledgement (type 4),
// by the engine's and the layers' own names where the code has one, so that
// a changed value moves the page with it. Codes that the code writes as bare
// numbers are listed by their number.
#include <cstdint>
#include <string>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/pdu_cop_run.h"
#include "protocol_server/protocols/iso14230.h"
#include "protocol_server/protocols/kw1281_kline.h"
#include "protocol_server/protocols/kwp2000_kline.h"
#include "protocol_server/protocols/tp16.h"
#include "protocol_server/protocols/tp16kw.h"
#include "protocol_server/protocols/tp20.h"
#include "tools/reference/reference.h"

namespace {

struct Code {
  uint32_t code;
  const char* symbol;  // the code's name in the server, "" when it has none
  const char* meaning;
  const char* also = "";  // a second name of the same code in another layer
};

#define NAMED(sym, text) {static_cast<uint32_t>(sym), #sym, text}
// Two layers' names of one code (the asserts below keep them one).
#define NAMED2(sym, sym2, text) {static_cast<uint32_t>(sym), #sym, text, #sym2}
static_assert(ISO14230_ERR_KEY_BYTES == KWP2000_ERR_KEY_BYTES);
static_assert(ISO14230_ERR_ECHO == KWP2000_ERR_REQUEST);
#define BARE(n, text) {n, "", text}

const Code kEngine[] = {
    NAMED(PDU_ACK_OK, "link opened, link closed or URID table loaded (hCop FFFFFFFF); as the final acknowledgement of "
                      "a ComPrimitive or ComParam command (its hCop): it has ended, nothing more comes for it"),
    NAMED(PDU_ACK_URID_LENGTH, "URID table (type 8): its length is not a multiple of 36"),
    NAMED(PDU_ACK_RESOURCE_BUSY, "open link: the link's bus resources cannot be reserved; the link stays closed"),
    NAMED(PDU_ACK_COP_NOT_FOUND, "cancel: no ComPrimitive with this hCop on the link"),
    NAMED(PDU_ACK_QUEUE_FULL, "the link's queue holds 30 messages: the ComPrimitive or ComParam command is refused"),
    NAMED(PDU_ACK_COP_STARTED, "a queued ComPrimitive or ComParam command has started (value 0, or FFFFFFFF for a "
                               "receive-only ComPrimitive)"),
    NAMED(PDU_ACK_CYCLE_DONE, "one cycle of a repeated ComPrimitive has ended; it stays for its next cycle"),
    NAMED(PDU_ACK_FIRST_FRAME, "the first frame of a response has arrived (value from the protocol layer)"),
    NAMED(PDU_ACK_REQUEST_SENT, "the request has been transmitted (value: its transmit time stamp)"),
    NAMED(PDU_ACK_TESTER_PRESENT, "tester-present report of the link"),
    NAMED(PDU_ACK_COMPARAM_INVALID, "a ComParam set of the wrong length or with a value out of range, or a message "
                                    "too short for the fields it declares; nothing of it is taken"),
    NAMED(PDU_ACK_COMPARAM_APPLY, "the ComParams could not be applied to the protocol layer, or a single ComParam "
                                  "with an unknown id or a short value"),
    NAMED(PDU_ACK_URID_FAILED, "ComParam URID command (sub-type 2): the URID data was refused"),
    NAMED(PDU_ACK_URID_NOT_SUPPORTED, "ComParam URID command on a link type without URID tables (bus monitor, "
                                      "KW1281 on K-line)"),
    NAMED(PDU_ACK_PARAM_SUBTYPE, "unknown ComParam command sub-type"),
    NAMED(PDU_ACK_URID_WRONG_LINK, "URID table (type 8) for a link that is neither ISO 15765-2 nor raw CAN"),
    NAMED(PDU_ACK_COMM_ENDED, "link report: the link's communication ended (the link is ONLINE again; StartComm "
                              "sets it up anew)"),
};

const Code kComPrimitive[] = {
    NAMED(ERR_RESPONSE_TIMEOUT, "the request was sent and confirmed, its response failed"),
    NAMED(ERR_APPLICATION_TIMEOUT, "the application timer (P2 and its extensions) expired without a response"),
    NAMED(ERR_NEG_RESP_COMPLETION, "the completion time of repeated negative responses (0x21, 0x23, 0x78) expired"),
    NAMED(ERR_CYCLIC_RESP_TIMEOUT, "the cyclic-response time (`CP_CyclicRespTimeout`) expired"),
    NAMED(ERR_REQUEST_TIMEOUT, "the request was never confirmed as sent"),
    NAMED(ERR_UNEXPECTED_POS_RESP, "a positive response arrived although the request suppressed it"),
};

const Code kTesterPresent[] = {
    BARE(370, "the tester present's request was never confirmed as sent"),
    BARE(371, "no answer to the tester present"),
    BARE(372, "an unexpected answer to the tester present"),
    BARE(373, "a negative answer to the tester present (7F xx 21, 7F xx 23, or `CP_TesterPresentExpNegResp`)"),
    BARE(4202, "KWP2000 on K-line: no answer to the tester present"),
};

const Code kTp20[] = {
    NAMED(TP20_ERR_NO_SETUP_ANSWER, "the set-up or parameter request stayed unanswered after `CPM_XQTP_MNTC` "
                                    "repetitions"),
    NAMED(TP20_ERR_REFUSED, "the ECU refused the channel (set-up answer D6, D7 or D8)"),
    NAMED(TP20_ERR_NO_COMFORT_ID, "comfort diagnosis: none of the receive identifiers 0x300 to 0x307 is free"),
    NAMED(TP20_ERR_ID_LOCKED, "the configured receive identifier is locked by another channel"),
    BARE(6112, "link report: application time-out with `CP_ReportNegResp` 1; the ComPrimitive ends at once"),
    NAMED(TP20_ERR_ECU_DISCONNECT, "the ECU disconnected while the channel was being set up or in use"),
    NAMED(TP20_ERR_ACK, "an acknowledgement asked for more repetitions than `CPM_XQTP_MNTB` allows, or for a frame "
                        "beyond the request"),
    NAMED(TP20_ERR_DC_NOT_CONFIRMED, "our disconnect was not confirmed by the controller"),
    NAMED(TP20_ERR_CHANNEL_TEST, "the channel test failed"),
    NAMED(TP20_ERR_NO_ECU_DC, "the ECU did not disconnect after our disconnect"),
    NAMED(TP20_ERR_NO_ACK, "a data frame stayed unacknowledged after `CPM_XQTP_MNT` repetitions"),
    NAMED(TP20_ERR_LENGTH, "a request longer than 4095 bytes"),
};

const Code kTp16[] = {
    NAMED(TP16_E_SETUP, "a set-up, parameter or initialisation exchange failed after its repetitions, or too many "
                        "not-ready answers during set-up"),
    NAMED(TP16_E_NOT_CONFIRMED, "a frame of the set-up or initialisation was not confirmed by the controller"),
    NAMED(TP16_E_UNEXPECTED, "an unexpected set-up answer, or refused key bytes in a frame without acknowledgement "
                             "request"),
    NAMED(TP16_E_ECU_DC_SETUP, "the ECU disconnected during the parameter exchange or the initialisation"),
    NAMED(TP16_E_COMFORT0, "comfort diagnosis, bus class 0: destination address out of range, or no free tester "
                           "identifier"),
    BARE(2005, "comfort diagnosis, bus class 1: the same"),
    BARE(2006, "comfort diagnosis, bus class 2: the same"),
    NAMED(TP16_E_KEYBYTES, "refused key bytes (not KWP2000) in a frame that asked for an acknowledgement"),
    BARE(2102, "link report: the connection was lost while a ComPrimitive ran (after 361)"),
    NAMED(TP16_E_CHECKSUM, "wrong checksum of a received message"),
    BARE(2104, "a response longer than the layer's buffer"),
    NAMED(TP16_E_REPEAT, "repetitions used up in the initialisation or data phase"),
    BARE(2202, "application time-out with no repetition left; the connection is closed"),
    BARE(2203, "completion time-out after negative responses 0x21"),
    BARE(2204, "completion time-out after negative responses 0x23"),
    BARE(2205, "completion time-out after negative responses 0x78"),
    NAMED(TP16_E_DATA_CONF, "a frame of the data phase was not confirmed, or the ECU asked too often for a "
                            "repetition"),
    NAMED(TP16_E_TOO_LONG, "the request is too long for the header format"),
    NAMED(TP16_E_LOST, "the ECU disconnected while the connection was idle or a response was being received"),
    BARE(2501, "link report: application time-out with `CP_ReportNegResp` 1"),
};

const Code kTp16Kw[] = {
    NAMED(TP16KW_E_SETUP, "the set-up or parameter exchange failed after its repetitions, too many not-ready "
                          "answers, or no answer in time during set-up"),
    NAMED(TP16KW_E_NOT_CONFIRMED, "a frame of the set-up or initialisation was not confirmed by the controller"),
    NAMED(TP16KW_E_UNEXPECTED, "an unexpected set-up answer"),
    NAMED(TP16KW_E_ECU_DC_SETUP, "the ECU disconnected during the set-up or parameter exchange"),
    NAMED(TP16KW_E_COMFORT0, "comfort diagnosis, bus class 0: destination address out of range, or no free tester "
                             "identifier"),
    BARE(3005, "comfort diagnosis, bus class 1: the same"),
    BARE(3006, "comfort diagnosis, bus class 2: the same"),
    NAMED(TP16KW_E_SYNC, "the synchronisation byte is not 0x55, or an unexpected short frame while waiting for the "
                         "key bytes"),
    NAMED(TP16KW_E_KEYBYTES, "the key bytes are not KW1281 key bytes"),
    NAMED(TP16KW_E_NO_KEYBYTES, "no key bytes after the repetitions"),
    NAMED(TP16KW_E_ECU_DC_ANSWER, "the ECU disconnected while the layer waited for answer blocks"),
    BARE(3102, "link report: application time-out with `CP_ReportNegResp` 1; the ComPrimitive ends at once"),
    NAMED(TP16KW_E_END_NOT_CONFIRMED, "the end-of-communication block or our disconnect frame was not confirmed"),
    NAMED(TP16KW_E_NOACK1_LIMIT, "NoAck1 repetitions used up"),
    NAMED(TP16KW_E_NOACKUB_LIMIT, "NoAck repetitions for unexpected blocks used up"),
    NAMED(TP16KW_E_ECU_DC, "the ECU disconnected in a state without own handling"),
    NAMED(TP16KW_E_TITLE_LIMIT, "NoAck repetitions for title errors used up, or the ECU answered a NoAck of ours "
                                "with a NoAck block"),
    NAMED(TP16KW_E_IDLE_FULL, "the idle buffer is full (also a link report during a tester present)"),
    NAMED(TP16KW_E_UNSOLICITED, "a frame arrived while the connection was idle or no request was running"),
    NAMED(TP16KW_E_NO_ANSWER, "no acknowledgement after the repetitions, or no answer block in time"),
    NAMED(TP16KW_E_NO_DC, "the ECU did not disconnect after the end of communication"),
    NAMED(TP16KW_E_SKIP_TIMEOUT, "leading ACK blocks did not end within `CPM_XQ1281_SkipAckCompletionTimeout`"),
    BARE(3303, "application time-out with no repetition left; the connection is closed"),
    NAMED(TP16KW_E_DATA_CONF, "a frame of the data phase was not confirmed"),
    NAMED(TP16KW_E_ECU_NOACK, "ECU NoAck repetitions used up, or repeated not-ready answers while waiting for "
                              "answer blocks"),
    NAMED(TP16KW_E_TOO_LONG, "a request too long for header generation"),
};

const Code kIso14230[] = {
    NAMED(ISO14230_ERR_INIT, "the initialisation failed, the 5-baud start was refused, or a line event other than "
                             "a start of message while communicating"),
    NAMED(ISO14230_ERR_INIT_4, "the initialisation ended with result 4"),
    NAMED(ISO14230_ERR_INIT_5_6, "the initialisation ended with result 5 or 6"),
    NAMED(ISO14230_ERR_INIT_7_9, "the initialisation ended with result 7 or 9"),
    NAMED2(ISO14230_ERR_KEY_BYTES, KWP2000_ERR_KEY_BYTES, "the key bytes are not accepted for the variant"),
    NAMED(KWP2000_ERR_COMPARAMS, "KWP2000: the ComParam set was refused by the layer"),
    NAMED(ISO14230_ERR_LENGTH_TIMEOUT, "the inter-byte time-out expired before the message length was known"),
    BARE(4201, "KWP2000: application time-out"),
    BARE(4203, "KWP2000: completion time-out after negative responses 0x78"),
    BARE(4204, "KWP2000: completion time-out after negative responses 0x21"),
    BARE(4205, "KWP2000: completion time-out after negative responses 0x23"),
    NAMED2(ISO14230_ERR_ECHO, KWP2000_ERR_REQUEST, "an echoed byte differed from the sent byte, or the write failed"),
    NAMED(ISO14230_ERR_BYTE_TIMEOUT, "the inter-byte time-out expired before the expected length was reached"),
    NAMED(KWP2000_ERR_OTHER_SOURCE, "KWP2000: a response from another ECU under physical addressing"),
    NAMED(ISO14230_ERR_OVERFLOW, "more than 261 bytes arrived for one message"),
};

const Code kKw1281[] = {
    BARE(1001, "the initialisation failed, or the 5-baud start and synchronisation were refused"),
    BARE(1002, "initialisation result 4"),
    BARE(1003, "initialisation result 5 or 6"),
    BARE(1004, "the ECU answered with ISO 9141-2 key bytes, or with KWP2000 key bytes while "
               "`CPM_XQ1281_AcceptKwp2000KeyBytes` is 0"),
    BARE(1005, "no block within `CPM_XQ1281_InitBlockTimeout` after the initialisation"),
    BARE(1103, "opening the K-line failed"),
    BARE(1108, "an echoed byte or the ECU's complement did not match"),
    BARE(1202, "end-byte error, tester NoAcks used up"),
    BARE(1203, "block-counter error, tester NoAcks used up"),
    BARE(1204, "block-title error, tester NoAcks used up"),
    BARE(1300, "no answer block within `CP_P2Max`"),
    BARE(1301, "leading ACK blocks did not end within `CPM_XQ1281_SkipAckCompletionTimeout`"),
    BARE(1400, "inter-byte time-out inside a block"),
    BARE(1401, "ECU NoAck repetitions used up"),
    BARE(1403, "request too long"),
    NAMED(KW1281_ERR_RESULT_FULL, "the answer blocks do not fit the result: the result is not cut short"),
    BARE(1500, "inter-byte time-out inside a tester-present exchange"),
};

struct Section {
  const char* title;
  const char* intro;
  const Code* codes;
  size_t count;
};

#define SECTION(title, intro, table) {title, intro, table, sizeof(table) / sizeof(table[0])}

const Section kSections[] = {
    SECTION("Acknowledgements of the engine",
            "Every link type. The link opened or closed, a message taken, started, refused or ended.", kEngine),
    SECTION("Errors of a ComPrimitive, every link type",
            "The error acknowledgement of a ComPrimitive (its hCop, the response time stamp as value), followed by "
            "its final acknowledgement 0.",
            kComPrimitive),
    SECTION("Tester present",
            "Link reports (hCop FFFFFFFE, value 0) of the link's own tester present; the tester present goes on "
            "while its repetitions last.",
            kTesterPresent),
    SECTION("TP2.0 (links 200-259)", "The TP2.0 layer's errors.", kTp20),
    SECTION("TP1.6 (links 260-319)", "The TP1.6 layer's errors and the engine's TP1.6 codes.", kTp16),
    SECTION("KW1281 on TP1.6 (links 387-446)", "The layer's errors and the engine's codes for it.", kTp16Kw),
    SECTION("ISO 14230 and KWP2000 on K-line (links 320-321, linkserv_j2534 only)",
            "The ISO 14230 data link's errors and the KWP2000 layer's.", kIso14230),
    SECTION("KW1281 on K-line (link 386, linkserv_j2534 only)", "The KW1281 layer's errors.", kKw1281),
};

}  // namespace

void REF_vPrintCodes(std::FILE* out) {
  std::fprintf(out,
               "# Acknowledgement, link report and error codes\n\n"
               "<!-- Generated by `build/bin/zv_reference codes` from the codes of the engine and the protocol "
               "layers; do not edit. scripts/reference-pages.sh writes it again, ctest's reference_pages fails when "
               "it and the code differ. -->\n\n"
               "Every code reaches the client in an acknowledgement (server message type 4, "
               "[client-protocol.md](client-protocol.md)): link number, hCop, value, code. The hCop says what it "
               "concerns: a ComPrimitive's or ComParam command's own handle; FFFFFFFF for none (link opened or "
               "closed, URID table, a refused message without a handle); FFFFFFFE for a report of the link itself "
               "(a link report: the link's connection ended, its tester present failed, a layer error outside a "
               "ComPrimitive). A ComPrimitive that fails gets an error acknowledgement with its hCop and then its "
               "final acknowledgement 0; one that ends well gets only the 0. ISO 15765-2 and raw CAN links (and the "
               "bus monitor) report with the engine's codes alone. The symbol is the code's name in the server's "
               "source, where it has one.\n");
  for (const Section& s : kSections) {
    std::fprintf(out, "\n## %s\n\n%s\n\n| code | symbol | meaning |\n|---|---|---|\n", s.title, s.intro);
    for (size_t i = 0; i < s.count; ++i) {
      const Code& c = s.codes[i];
      std::string names = *c.symbol ? std::string("`") + c.symbol + "`" : "";
      if (*c.also) names += std::string(", `") + c.also + "`";
      std::fprintf(out, "| %u | %s | %s |\n", c.code, names.c_str(), c.meaning);
    }
  }
}
