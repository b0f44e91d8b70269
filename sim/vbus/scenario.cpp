/*
 * Turns scenario JSON into a Scenario. File, environment and built-in text meet in parseScenario,
 * which hands the parsed JSON to parseInto; that walks the sections and calls a reader per kind of
 * ECU, and these build on small field readers for numbers, bytes, hex text and identifiers. The
 * readers get the place of their value, such as ecus[0].stmin, as `where`, so that a message can
 * name it. Errors travel as exceptions up to parseScenario, which turns them into a false result
 * and an error text.
 */
#include "sim/vbus/scenario.h"
#include "sim/vbus/tp16_scenario.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zv::sim {

using nlohmann::json;

namespace {

// The type is local to this file, so callers elsewhere catch it as std::runtime_error.
// parseScenario relies on that base too: a std::logic_error would pass its handlers.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Joins place and reason, as in "bus.bitrate: must not be 0". Because it is [[noreturn]], a
// function such as klineProtocolField can end in this call without returning a value.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ScenarioError(where + ": " + what);
}

// Sets no rule for the length; callers that need one, such as byteField for a single byte or
// udsEntryField for a non-empty request, check the size themselves.
Bytes hexField(const json& value, const std::string& where)
{
    Bytes bytes;
    if (!value.is_string() || !parseHex(value.get<std::string>(), bytes)) {
        fail(where, "expected a hex string such as \"22 F1 90\"");
    }
    return bytes;
}

uint64_t numberField(const json& value, const std::string& where, uint64_t max)
{
    // The JSON parser stores non-negative integers as unsigned, but a json value built in code
    // from an int is signed, and the second test admits those. A number written as 1.0 is a float
    // and fails.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
        fail(where, "expected a non-negative integer");
    }
    const uint64_t n = value.get<uint64_t>();
    // The limit is inclusive, and callers' narrowing casts depend on it: with max 0xFF, 255 passes
    // and 256 is refused instead of being cut to 0.
    if (n > max) {
        fail(where, "at most " + std::to_string(max));
    }
    return n;
}

// Separate from numberField because -1 is a legal count. The upper limit keeps the cast to int
// free of loss.
int countField(const json& value, const std::string& where)
{
    if (!value.is_number_integer() || value.get<int64_t>() < -1 || value.get<int64_t>() > 1000000) {
        fail(where, "expected an integer from -1 to 1000000");
    }
    return static_cast<int>(value.get<int64_t>());
}

bool boolField(const json& value, const std::string& where)
{
    if (!value.is_boolean()) {
        fail(where, "expected true or false");
    }
    return value.get<bool>();
}

// Accepts a JSON number or hex text, and the two differ: the number 10 gives 0x0A, the string "10"
// gives 0x10. Text holding two bytes, such as "10 03", is refused.
uint8_t byteField(const json& value, const std::string& where)
{
    if (value.is_number()) {
        return static_cast<uint8_t>(numberField(value, where, 0xFF));
    }
    const Bytes bytes = hexField(value, where);
    if (bytes.size() != 1) {
        fail(where, "expected one byte");
    }
    return bytes[0];
}

// "7E0" or 2016: 11-bit up to 7FF, 29-bit above (or when forced).
CanId canIdField(const json& value, const std::string& where, bool forceExtended)
{
    // Text is read as hex and a number as its plain value, so "100" gives 256 while 100 stays 100.
    uint64_t id = 0;
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        id = std::strtoull(text.c_str(), &end, 16);
        // For empty text `end` already points at the terminator, so that case needs its own test.
        // A leftover such as the "h" in "7E0h" stops `end` early and fails the second one. `end`
        // points into `text`, which must therefore live until here.
        if (text.empty() || *end != '\0') {
            fail(where, "expected a hex CAN identifier such as \"7E0\"");
        }
    } else {
        id = numberField(value, where, kMaxExtendedId);
    }
    // Needed for the text form, which has no limit of its own: strtoull returns its largest value
    // on overflow, so overlong text ends here as well.
    if (id > kMaxExtendedId) {
        fail(where, "identifier above 1FFFFFFF");
    }
    return CanId{static_cast<uint32_t>(id), forceExtended || id > kMaxStandardId};
}

// Starts from a copy of `base` and changes the faults that are named. An ECU passes default
// faults, a service entry passes its ECU's: if the ECU sets flow_delay_ms 50 and the entry sets
// no_flow_control, the entry has both. To switch off an inherited flag, the entry must say false.
EcuFaults faultsField(const json& value, const EcuFaults& base, const std::string& where)
{
    if (!value.is_object()) {
        fail(where, "expected an object");
    }
    checkKeys(value,
              {"no_flow_control", "flow_overflow", "flow_delay_ms", "wait_frames", "wait_interval_ms",
               "lose_frame", "wrong_sequence", "cf_delay_ms", "no_echo"},
              where);
    EcuFaults f = base;
    // checkKeys has already refused unknown names, so a key added to its list needs a branch here
    // too; without one it would be accepted and then ignored.
    for (const auto& [key, v] : value.items()) {
        const std::string at = where + "." + key;
        if (key == "no_flow_control") f.noFlowControl = boolField(v, at);
        else if (key == "flow_overflow") f.flowOverflow = boolField(v, at);
        else if (key == "flow_delay_ms") f.flowDelayMs = static_cast<uint32_t>(numberField(v, at, 600000));
        else if (key == "wait_frames") f.waitFrames = countField(v, at);
        else if (key == "wait_interval_ms") f.waitIntervalMs = static_cast<uint32_t>(numberField(v, at, 600000));
        else if (key == "lose_frame") f.loseFrame = countField(v, at);
        else if (key == "wrong_sequence") f.wrongSequence = countField(v, at);
        else if (key == "cf_delay_ms") f.cfDelayMs = static_cast<uint32_t>(numberField(v, at, 600000));
        else if (key == "no_echo") f.noEcho = countField(v, at);
    }
    return f;
}

// Answers: "62 F1 90 ..." or {"data": "...", "delay_ms": n}.
template <typename Answer>
std::vector<Answer> answersField(const json& value, uint32_t defaultDelayMs, const std::string& where)
{
    // Serves both UDS and K-line answers, since the template touches just `data` and `delayMs`. An
    // empty list is accepted and makes an entry without answers, as "3E 80" in the built-in
    // scenario does.
    if (!value.is_array()) {
        fail(where, "expected a list of answers");
    }
    std::vector<Answer> answers;
    for (size_t i = 0; i < value.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const json& item = value[i];
        Answer answer;
        // Set before the item is read, so hex text keeps the entry's delay and an object can
        // replace it. With an entry delay of 50, the list ["7E 00", {"data": "7E 00", "delay_ms":
        // 5}] yields delays of 50 and 5.
        answer.delayMs = defaultDelayMs;
        if (item.is_string()) {
            answer.data = hexField(item, at);
        } else if (item.is_object()) {
            checkKeys(item, {"data", "delay_ms"}, at);
            if (!item.contains("data")) {
                fail(at, "missing \"data\"");
            }
            answer.data = hexField(item["data"], at + ".data");
            if (item.contains("delay_ms")) {
                answer.delayMs = static_cast<uint32_t>(numberField(item["delay_ms"], at + ".delay_ms", 600000));
            }
        } else {
            fail(at, "expected a hex string or {\"data\", \"delay_ms\"}");
        }
        if (answer.data.empty()) {
            fail(at, "an answer needs at least one byte");
        }
        answers.push_back(std::move(answer));
    }
    return answers;
}

// Reads one row of an ECU's request table. "request" and "answers" are mandatory; the optional
// keys are assigned when present, so the defaults of UdsEntry stand otherwise.
UdsEntry udsEntryField(const json& value, const EcuFaults& ecuFaults, const std::string& where)
{
    if (!value.is_object()) {
        fail(where, "expected an object");
    }
    checkKeys(value, {"request", "prefix", "answers", "delay_ms", "times", "faults"}, where);
    if (!value.contains("request") || !value.contains("answers")) {
        fail(where, "needs \"request\" and \"answers\"");
    }
    UdsEntry entry;
    entry.request = hexField(value["request"], where + ".request");
    if (entry.request.empty()) {
        fail(where + ".request", "a request needs at least one byte");
    }
    // Read ahead of the answers because it is their default delay; the entry itself does not keep
    // it.
    const uint32_t delay =
        value.contains("delay_ms") ? static_cast<uint32_t>(numberField(value["delay_ms"], where + ".delay_ms", 600000)) : 0;
    entry.answers = answersField<UdsAnswer>(value["answers"], delay, where + ".answers");
    if (value.contains("prefix")) entry.prefix = boolField(value["prefix"], where + ".prefix");
    if (value.contains("times")) entry.times = countField(value["times"], where + ".times");
    // Without this key entry.faults keeps what UdsEntry gives it, and the ECU's faults are not
    // copied in. With it, they form the base, so an entry can change one fault and keep the
    // others.
    if (value.contains("faults")) entry.faults = faultsField(value["faults"], ecuFaults, where + ".faults");
    return entry;
}

// "can_fd": true, or { "brs": true, "frame_length": 64 }.
void canFdField(const json& value, const std::string& where, UdsEcuConfig& ecu)
{
    if (value.is_boolean()) {
        ecu.canFd = value.get<bool>();
        return;
    }
    if (!value.is_object()) fail(where, "expected true, false or an object");
    checkKeys(value, {"brs", "frame_length"}, where);
    // An object switches CAN FD on even when it is empty; "brs" and "frame_length" then refine it.
    ecu.canFd = true;
    if (value.contains("brs")) ecu.fdBrs = boolField(value["brs"], where + ".brs");
    if (value.contains("frame_length")) {
        const auto length = numberField(value["frame_length"], where + ".frame_length", kMaxFdLength);
        // A valid CAN FD length is one that fdLengthFor returns unchanged, so 10 fails. Lengths
        // below 8 are refused by the first test.
        if (length < kMaxClassicLength || fdLengthFor(length) != length) {
            fail(where + ".frame_length", "expected 8, 12, 16, 20, 24, 32, 48 or 64");
        }
        ecu.fdFrameLength = static_cast<uint8_t>(length);
    }
}

// Expects an object, which parseInto has checked before the call. It has also evaluated "protocol"
// by then, so that key is allowed here but not read.
UdsEcuConfig udsEcuField(const json& value, const std::string& where)
{
    checkKeys(value,
              {"name", "protocol", "request_id", "response_id", "functional_id", "extended_ids", "request_address",
               "response_address", "block_size",
               "stmin", "padding", "max_request_length", "n_bs_timeout_ms", "n_cr_timeout_ms",
               "unknown_request_nrc", "finish_answers", "faults", "services", "can_fd"},
              where);
    UdsEcuConfig ecu;
    // Must be known before the first identifier is read, since it is passed to canIdField: with
    // it, even 7E0 becomes a 29-bit identifier.
    const bool extended = value.contains("extended_ids") && boolField(value["extended_ids"], where + ".extended_ids");
    if (!value.contains("request_id") || !value.contains("response_id")) {
        fail(where, "needs \"request_id\" and \"response_id\"");
    }
    ecu.requestId = canIdField(value["request_id"], where + ".request_id", extended);
    ecu.responseId = canIdField(value["response_id"], where + ".response_id", extended);
    // Handles the optional keys; the two mandatory identifiers are done and "services" follows
    // later. A null for "padding" or "unknown_request_nrc" stores an empty optional, which differs
    // from the byte 0.
    for (const auto& [key, v] : value.items()) {
        const std::string at = where + "." + key;
        if (key == "name") {
            if (!v.is_string()) fail(at, "expected a string");
            ecu.name = v.get<std::string>();
        } else if (key == "functional_id") ecu.functionalId = canIdField(v, at, extended);
        else if (key == "request_address") ecu.requestAddress = byteField(v, at);
        else if (key == "response_address") ecu.responseAddress = byteField(v, at);
        else if (key == "block_size") ecu.blockSize = static_cast<uint8_t>(numberField(v, at, 0xFF));
        else if (key == "stmin") ecu.stMin = byteField(v, at);
        else if (key == "padding") ecu.padding = v.is_null() ? std::nullopt : std::optional<uint8_t>(byteField(v, at));
        else if (key == "max_request_length") ecu.maxRequestLength = static_cast<uint32_t>(numberField(v, at, 0xFFFFFFFF));
        else if (key == "n_bs_timeout_ms") ecu.nBsTimeoutMs = static_cast<uint32_t>(numberField(v, at, 600000));
        else if (key == "n_cr_timeout_ms") ecu.nCrTimeoutMs = static_cast<uint32_t>(numberField(v, at, 600000));
        else if (key == "unknown_request_nrc")
            ecu.unknownRequestNrc = v.is_null() ? std::nullopt : std::optional<uint8_t>(byteField(v, at));
        else if (key == "finish_answers") ecu.finishAnswers = boolField(v, at);
        else if (key == "faults") ecu.faults = faultsField(v, EcuFaults{}, at);
        else if (key == "can_fd") canFdField(v, at, ecu);
    }
    // Stays after the loop because entries take ecu.faults as their base, which must be complete
    // whatever the order of the keys.
    if (value.contains("services")) {
        const json& services = value["services"];
        if (!services.is_array()) {
            fail(where + ".services", "expected a list");
        }
        for (size_t i = 0; i < services.size(); ++i) {
            ecu.table.push_back(udsEntryField(services[i], ecu.faults, where + ".services[" + std::to_string(i) + "]"));
        }
    }
    return ecu;
}

// A value that is not a string compares unequal to the four names and so ends in the same message
// as a misspelt one. The comparison is case-sensitive.
KLineProtocol klineProtocolField(const json& v, const std::string& at)
{
    if (v == "table") return KLineProtocol::Table;
    if (v == "kwp2000") return KLineProtocol::Kwp2000;
    if (v == "kw1281") return KLineProtocol::Kw1281;
    if (v == "external") return KLineProtocol::External;
    fail(at, "expected \"table\", \"kwp2000\", \"kw1281\" or \"external\"");
}

KLineFaults klineFaultsField(const json& v, const std::string& at)
{
    if (!v.is_object()) fail(at, "expected an object");
    checkKeys(v, {"no_key_bytes", "broken_checksum", "silent_after_init", "wrong_complement_at", "no_complement_at",
                  "late_byte_at", "late_byte_ms", "wrong_counter_at"},
              at);
    KLineFaults f;
    // Call it for keys that are present: operator[] on a const json must not be given a missing
    // key, hence the contains() in front. "late_byte_ms" shares the helper and so its limit of
    // 100000.
    auto index = [&v, &at](const char* key) {
        return static_cast<int32_t>(numberField(v[key], at + "." + key, 100000));
    };
    if (v.contains("no_key_bytes")) f.noKeyBytes = boolField(v["no_key_bytes"], at + ".no_key_bytes");
    if (v.contains("broken_checksum")) f.brokenChecksum = boolField(v["broken_checksum"], at + ".broken_checksum");
    if (v.contains("silent_after_init")) f.silentAfterInit = boolField(v["silent_after_init"], at + ".silent_after_init");
    if (v.contains("wrong_complement_at")) f.wrongComplementAt = index("wrong_complement_at");
    if (v.contains("no_complement_at")) f.noComplementAt = index("no_complement_at");
    if (v.contains("late_byte_at")) f.lateByteAt = index("late_byte_at");
    if (v.contains("late_byte_ms")) f.lateByteMs = static_cast<uint32_t>(index("late_byte_ms"));
    if (v.contains("wrong_counter_at")) f.wrongCounterAt = index("wrong_counter_at");
    return f;
}

// Reads a K-line ECU in one pass over its keys. No key is mandatory, so an empty object yields the
// defaults of KLineEcuConfig. Table entries are simpler than the UDS ones: request, answers and a
// delay, without prefix, times or faults.
KLineEcuConfig klineEcuField(const json& value, const std::string& where)
{
    if (!value.is_object()) {
        fail(where, "expected an object");
    }
    checkKeys(value,
              {"name", "address", "key_bytes", "sends_inverted_address", "expects_inverted_kb2", "fast_init",
               "inter_byte_ms", "services", "protocol", "kwp_address", "identification", "faults"},
              where);
    KLineEcuConfig ecu;
    if (value.contains("protocol")) {
        ecu.protocol = klineProtocolField(value["protocol"], where + ".protocol");
    }
    for (const auto& [key, v] : value.items()) {
        const std::string at = where + "." + key;
        if (key == "name") {
            if (!v.is_string()) fail(at, "expected a string");
            ecu.name = v.get<std::string>();
        } else if (key == "address") ecu.address = byteField(v, at);
        else if (key == "key_bytes") {
            const Bytes keys = hexField(v, at);
            if (keys.size() != 2) fail(at, "expected two key bytes");
            ecu.keyByte1 = keys[0];
            ecu.keyByte2 = keys[1];
        } else if (key == "sends_inverted_address") ecu.sendsInvertedAddress = boolField(v, at);
        else if (key == "expects_inverted_kb2") ecu.expectsInvertedKb2 = boolField(v, at);
        else if (key == "fast_init") ecu.fastInit = boolField(v, at);
        else if (key == "inter_byte_ms") ecu.interByteMs = static_cast<uint32_t>(numberField(v, at, 1000));
        else if (key == "kwp_address") ecu.kwpAddress = byteField(v, at);
        else if (key == "faults") ecu.faults = klineFaultsField(v, at);
        else if (key == "identification") {
            if (!v.is_array()) fail(at, "expected a list");
            for (size_t i = 0; i < v.size(); ++i) {
                Bytes block = hexField(v[i], at + "[" + std::to_string(i) + "]");
                // The limit counts title and data together, and `at` names the list, not the block
                // that failed.
                if (block.empty() || block.size() > 253) fail(at, "a block holds 1 to 253 bytes (title and data)");
                ecu.identification.push_back(std::move(block));
            }
        } else if (key == "services") {
            if (!v.is_array()) fail(at, "expected a list");
            for (size_t i = 0; i < v.size(); ++i) {
                const std::string entryAt = at + "[" + std::to_string(i) + "]";
                const json& item = v[i];
                if (!item.is_object()) fail(entryAt, "expected an object");
                checkKeys(item, {"request", "answers", "delay_ms"}, entryAt);
                if (!item.contains("request") || !item.contains("answers")) {
                    fail(entryAt, "needs \"request\" and \"answers\"");
                }
                KLineEntry entry;
                entry.request = hexField(item["request"], entryAt + ".request");
                if (entry.request.empty()) fail(entryAt + ".request", "a request needs at least one byte");
                // Differs from the UDS table, where a missing delay_ms means 0: here an answer
                // waits 25 ms unless the entry or the answer says otherwise.
                const uint32_t delay = item.contains("delay_ms")
                                           ? static_cast<uint32_t>(numberField(item["delay_ms"], entryAt + ".delay_ms", 600000))
                                           : 25;
                entry.answers = answersField<KLineAnswer>(item["answers"], delay, entryAt + ".answers");
                // Checked afterwards because answersField is shared with UDS and knows no upper
                // limit. Empty answers were already refused there.
                for (const KLineAnswer& answer : entry.answers) {
                    if (answer.data.size() > 4128) fail(entryAt + ".answers", "a K-line answer is at most 4128 bytes");
                }
                ecu.table.push_back(std::move(entry));
            }
        }
    }
    return ecu;
}

// Fills a local Scenario and moves it to `out` as the last step, so an exception on the way leaves
// `out` as it was. Sections that are missing keep the defaults of Scenario.
void parseInto(const json& root, Scenario& out)
{
    if (!root.is_object()) {
        fail("scenario", "expected a JSON object");
    }
    checkKeys(root, {"bus", "battery_mv", "device", "xl_device", "ecus", "kline_ecus", "traffic"}, "scenario");
    Scenario s;
    if (root.contains("bus")) {
        const json& bus = root["bus"];
        if (!bus.is_object()) fail("bus", "expected an object");
        checkKeys(bus, {"bitrate", "data_bitrate", "timing"}, "bus");
        if (bus.contains("bitrate")) {
            s.bitRate = static_cast<uint32_t>(numberField(bus["bitrate"], "bus.bitrate", 8000000));
            if (s.bitRate == 0) fail("bus.bitrate", "must not be 0");
        }
        // Unlike the nominal bit rate, 0 is legal here and means that there is no separate data
        // rate.
        if (bus.contains("data_bitrate")) {
            s.dataBitRate = static_cast<uint32_t>(numberField(bus["data_bitrate"], "bus.data_bitrate", 16000000));
        }
        if (bus.contains("timing")) {
            const json& t = bus["timing"];
            if (t == "timed") s.timing = BusTiming::Timed;
            else if (t == "instant") s.timing = BusTiming::Instant;
            else fail("bus.timing", "expected \"timed\" or \"instant\"");
        }
    }
    if (root.contains("battery_mv")) {
        s.batteryMv = static_cast<uint32_t>(numberField(root["battery_mv"], "battery_mv", 100000));
    }
    // Taken over unread apart from the object check; its keys are for the front end to check, as
    // are those of "xl_device".
    if (root.contains("device")) {
        if (!root["device"].is_object()) fail("device", "expected an object");
        s.device = root["device"];
    }
    if (root.contains("xl_device")) {
        if (!root["xl_device"].is_object()) fail("xl_device", "expected an object");
        s.xlDevice = root["xl_device"];
    }
    if (root.contains("ecus")) {
        const json& ecus = root["ecus"];
        if (!ecus.is_array()) fail("ecus", "expected a list");
        for (size_t i = 0; i < ecus.size(); ++i) {
            const std::string at = "ecus[" + std::to_string(i) + "]";
            if (!ecus[i].is_object()) fail(at, "expected an object");
            // Kept as json, because comparing a number or a list with a name is simply unequal,
            // whereas reading it as a string would throw. Such a value reaches the "expected"
            // message below.
            const json protocol = ecus[i].value("protocol", json("uds"));
            if (protocol == "tp20") {
                // std::invalid_argument is a std::logic_error, which parseScenario does not catch,
                // so it is rethrown as a ScenarioError with its text unchanged.
                try {
                    s.tp20Ecus.push_back(tp20EcuField(ecus[i], at));
                } catch (const std::invalid_argument& e) {
                    throw ScenarioError(e.what());
                }
                continue;
            }
            if (isTp16Protocol(protocol)) {
                s.tp16Ecus.push_back(tp16EcuField(ecus[i], at));
                continue;
            }
            if (protocol != "uds") fail(at + ".protocol", "expected \"uds\", \"tp20\", \"tp16\" or \"kw1281_tp16\"");
            s.udsEcus.push_back(udsEcuField(ecus[i], at));
        }
    }
    if (root.contains("kline_ecus")) {
        const json& ecus = root["kline_ecus"];
        if (!ecus.is_array()) fail("kline_ecus", "expected a list");
        for (size_t i = 0; i < ecus.size(); ++i) {
            s.klineEcus.push_back(klineEcuField(ecus[i], "kline_ecus[" + std::to_string(i) + "]"));
        }
    }
    if (root.contains("traffic")) {
        // Covers std::invalid_argument and the std::out_of_range of stoul. The prefix gives
        // "traffic: traffic[0].id: too large", and it also names the section when the text comes
        // from stoul itself. Unknown keys arrive as ScenarioError and pass by this handler.
        try {
            s.traffic = parsePeriodicTraffic(root["traffic"], "traffic");
        } catch (const std::logic_error& e) {
            fail("traffic", e.what());
        }
    }
    out = std::move(s);
}

}  // namespace

// Forces no 29-bit format, so a front end gets an extended identifier just for values above 7FF.
CanId scenarioCanIdField(const json& value, const std::string& where)
{
    return canIdField(value, where, false);
}

Bytes scenarioHexField(const json& value, const std::string& where)
{
    return hexField(value, where);
}

int scenarioCountField(const json& value, const std::string& where)
{
    return countField(value, where);
}

uint64_t scenarioNumberField(const json& value, const std::string& where, uint64_t max)
{
    return numberField(value, where, max);
}

// Checks one level: a nested object needs its own call with its own list, as "bus" and "faults"
// have. An object without keys passes, so mandatory keys must be tested separately.
void checkKeys(const json& object, const std::vector<std::string>& allowed, const std::string& where)
{
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const std::string& name : allowed) {
            known = known || name == key;
        }
        if (!known) {
            fail(where, "unknown key \"" + key + "\"");
        }
    }
}

// Returns false with `error` set for JSON and scenario errors, leaving `out` unchanged; on success
// `error` is not touched. Exceptions of other families pass through, so a new reader that throws
// std::logic_error needs a conversion like the ones in parseInto.
bool parseScenario(const std::string& text, Scenario& out, std::string& error)
{
    try {
        parseInto(json::parse(text), out);
        return true;
    } catch (const json::exception& e) {
        // json::exception does not derive from std::runtime_error, hence two handlers. Besides
        // syntax errors this one gets type errors from the library, for example when "period_us"
        // in a traffic entry holds text.
        error = std::string("scenario is not valid JSON: ") + e.what();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    return false;
}

bool loadScenarioFile(const std::string& path, Scenario& out, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read scenario file " + path;
        return false;
    }
    std::ostringstream text;
    // An empty file leaves the text empty, which the JSON parser refuses, so it is reported as an
    // error and does not become a default scenario.
    text << in.rdbuf();
    if (!parseScenario(text.str(), out, error)) {
        // The reason first: PassThruGetLastError's 80-byte text would lose
        // the key to a long path.
        error += " (in " + path + ")";
        return false;
    }
    return true;
}

const std::string& builtInScenarioText()
{
    // Built once and kept for the life of the program, so the returned reference stays valid. The
    // text passes through the same checks as a file, so an edit must respect the allowed keys and
    // ranges. The last service shows a delayed answer: a "response pending" reply at once, then
    // the data with a delay of 150 ms.
    static const std::string text = R"({
  "bus": { "bitrate": 500000, "timing": "timed" },
  "battery_mv": 12800,
  "ecus": [
    {
      "name": "engine",
      "protocol": "uds",
      "request_id": "7E0",
      "response_id": "7E8",
      "functional_id": "7DF",
      "block_size": 0,
      "stmin": 0,
      "padding": "AA",
      "services": [
        { "request": "10 01", "answers": ["50 01 00 32 01 F4"] },
        { "request": "10 03", "answers": ["50 03 00 32 01 F4"] },
        { "request": "3E 00", "answers": ["7E 00"] },
        { "request": "3E 80", "answers": [] },
        { "request": "22 F1 90", "answers": ["62 F1 90 5A 56 53 49 4D 30 30 30 30 30 30 30 30 30 30 30 31"] },
        { "request": "22 F1 8C", "answers": [
            { "data": "7F 22 78" },
            { "data": "62 F1 8C 53 49 4D 2D 30 30 30 31", "delay_ms": 150 } ] }
      ]
    }
  ]
})";
    return text;
}

// Parses the text anew on each call, so the caller owns the result and may change it.
Scenario builtInScenario()
{
    Scenario s;
    std::string error;
    parseScenario(builtInScenarioText(), s, error);
    return s;
}

bool scenarioFromEnvironment(Scenario& out, std::string& error)
{
    const char* path = std::getenv("ZELVORN_SIM_SCENARIO");
    // An empty variable counts as unset. A path that cannot be read or parsed is an error and does
    // not fall back to the built-in scenario, so a mistyped path is noticed.
    if (path == nullptr || *path == '\0') {
        out = builtInScenario();
        return true;
    }
    return loadScenarioFile(path, out, error);
}

}  // namespace zv::sim
