// Scenario entries of the TP1.6 ECUs ("protocol": "tp16" or "kw1281_tp16").
#include "sim/vbus/tp16_scenario.h"

#include <stdexcept>

namespace zv::sim {

using nlohmann::json;

namespace {

// Being [[noreturn]], it lets the readers below use a value straight after their check. where is
// the path to the faulty entry, grown on the way down, such as ".services[2].answers[0]" behind
// the caller's prefix.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

Bytes hex(const json& v, const std::string& where)
{
    Bytes b;
    // The type is tested first because get<std::string>() on another type would throw the
    // library's own error, without the path. Lengths are left to the callers.
    if (!v.is_string() || !parseHex(v.get<std::string>(), b)) fail(where, "expected a hex string such as \"1A 9B\"");
    return b;
}

// Callers pass a max that fits the type they cast to, so the cast loses nothing. The sign is
// tested through int64_t before the unsigned read, where -1 would look like a huge number. 5.0 is
// refused, being no integer in JSON terms.
uint64_t number(const json& v, const std::string& where, uint64_t max)
{
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() > max)
        fail(where, "expected an integer from 0 to " + std::to_string(max));
    return v.get<uint64_t>();
}

// For the n-th faults -1 means every time and 0 never. Where the value is a plain number of frames
// or blocks, as with "no_ack_blocks", -1 acts like 0, since the ECU's loops and tests want more
// than 0.
int count(const json& v, const std::string& where)
{
    if (!v.is_number_integer() || v.get<int64_t>() < -1 || v.get<int64_t>() > 1000000)
        fail(where, "expected an integer from -1 to 1000000");
    return static_cast<int>(v.get<int64_t>());
}

bool flag(const json& v, const std::string& where)
{
    if (!v.is_boolean()) fail(where, "expected true or false");
    return v.get<bool>();
}

// A JSON number is read as decimal and a string as hex, so 10 is 0x0A but "10" is 0x10.
uint8_t byte(const json& v, const std::string& where)
{
    if (v.is_number()) return static_cast<uint8_t>(number(v, where, 0xFF));
    const Bytes b = hex(v, where);
    if (b.size() != 1) fail(where, "expected one byte");
    return b[0];
}

// A bare string is short for an object with only "data" and leaves the delay at 0. The order of
// the list is kept, and the ECU sends in that order.
std::vector<Tp16Answer> answers(const json& v, const std::string& where)
{
    if (!v.is_array()) fail(where, "expected a list of answers");
    std::vector<Tp16Answer> out;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        Tp16Answer a;
        if (v[i].is_string()) {
            a.data = hex(v[i], at);
        } else if (v[i].is_object()) {
            checkKeys(v[i], {"data", "delay_ms"}, at);
            if (!v[i].contains("data")) fail(at, "missing \"data\"");
            a.data = hex(v[i]["data"], at + ".data");
            if (v[i].contains("delay_ms")) a.delayMs = static_cast<uint32_t>(number(v[i]["delay_ms"], at + ".delay_ms", 600000));
        } else {
            fail(at, "expected a hex string or {\"data\", \"delay_ms\"}");
        }
        // 253 is the most that a KW1281 block can hold: its length byte counts two more, 253 + 2 =
        // 255. A KWP2000 answer has a one-byte length as well.
        if (a.data.empty() || a.data.size() > 253) fail(at, "an answer has 1 to 253 bytes");
        out.push_back(std::move(a));
    }
    return out;
}

Tp16Faults faults(const json& v, const std::string& where)
{
    if (!v.is_object()) fail(where, "expected an object");
    // A new fault needs its key in this list and a branch below. The chain has no final else, so a
    // key without a branch would be passed over silently.
    checkKeys(v,
              {"refuse_setup", "silent_setup", "wrong_tester_address", "not_ready_before_key_bytes", "lose_ack",
               "wrong_sequence", "bad_checksum", "disconnect_at_request", "disconnect_mid_answer", "no_answer",
               "wrong_block_counter", "no_ack_blocks", "leading_ack_blocks", "no_disconnect", "repeat_ack",
               "disconnect_after_ms", "keep_alive_after_request_ms", "late_answer", "late_answer_ms"},
              where);
    // Starts from the defaults, which inject nothing, so only the keys given switch a fault on.
    Tp16Faults f;
    for (const auto& [key, x] : v.items()) {
        const std::string at = where + "." + key;
        if (key == "refuse_setup") f.refuseSetup = flag(x, at);
        else if (key == "silent_setup") f.silentSetup = flag(x, at);
        else if (key == "wrong_tester_address") f.wrongTesterAddress = flag(x, at);
        else if (key == "not_ready_before_key_bytes") f.notReadyBeforeKeyBytes = count(x, at);
        else if (key == "lose_ack") f.loseAck = count(x, at);
        else if (key == "repeat_ack") f.repeatAck = count(x, at);
        else if (key == "wrong_sequence") f.wrongSequence = count(x, at);
        else if (key == "bad_checksum") f.badChecksum = count(x, at);
        else if (key == "disconnect_at_request") f.disconnectAtRequest = count(x, at);
        else if (key == "disconnect_mid_answer") f.disconnectMidAnswer = count(x, at);
        else if (key == "no_answer") f.noAnswer = count(x, at);
        else if (key == "wrong_block_counter") f.wrongBlockCounter = count(x, at);
        else if (key == "no_ack_blocks") f.noAckBlocks = count(x, at);
        else if (key == "leading_ack_blocks") f.leadingAckBlocks = count(x, at);
        else if (key == "no_disconnect") f.noDisconnect = flag(x, at);
        else if (key == "disconnect_after_ms") f.disconnectAfterMs = static_cast<uint32_t>(number(x, at, 600000));
        else if (key == "keep_alive_after_request_ms") f.keepAliveAfterRequestMs = static_cast<uint32_t>(number(x, at, 600000));
        else if (key == "late_answer") f.lateAnswer = count(x, at);
        else if (key == "late_answer_ms") f.lateAnswerMs = static_cast<uint32_t>(number(x, at, 600000));
    }
    return f;
}

}  // namespace

// A value that is not a string simply compares unequal, so the answer is false and nothing is
// thrown.
bool isTp16Protocol(const json& protocol) { return protocol == "tp16" || protocol == "kw1281_tp16"; }

// Begins with the defaults of Tp16EcuConfig and overwrites a field only when its key is present.
// The first bad value ends the reading with an exception, so the caller never gets a half-filled
// configuration.
Tp16EcuConfig tp16EcuField(const json& v, const std::string& where)
{
    checkKeys(v,
              {"name", "protocol", "bus_class", "address", "tester_address", "tx_low", "five_baud_address", "sync_byte",
               "key_bytes", "kw_init_mode", "block_size", "timing", "asks_ack", "ack_every", "reaction_us",
               "keep_alive_ms", "kwp_address", "first_counter", "identification", "services", "faults",
               "finish_answers"},
              where);
    Tp16EcuConfig c;
    // Read ahead of the loop because the default key bytes depend on it. "key_bytes" in the entry
    // still wins, wherever it stands. An entry without "protocol" is KWP2000.
    c.kw1281 = v.value("protocol", json("tp16")) == "kw1281_tp16";
    if (c.kw1281) {
        c.keyByte1 = 0x01;
        c.keyByte2 = 0x8A;
    }
    // "protocol" has no branch here, as it has been dealt with above. As with the faults, a new
    // key has to be added both to the list and to the chain.
    for (const auto& [key, x] : v.items()) {
        const std::string at = where + "." + key;
        if (key == "name") {
            if (!x.is_string()) fail(at, "expected a string");
            c.name = x.get<std::string>();
        } else if (key == "bus_class") c.busClass = static_cast<uint8_t>(number(x, at, 2));
        else if (key == "address") c.address = byte(x, at);
        else if (key == "tester_address") c.testerAddress = byte(x, at);
        else if (key == "tx_low") c.txLow = byte(x, at);
        else if (key == "five_baud_address") c.fiveBaudAddress = byte(x, at);
        else if (key == "sync_byte") c.syncByte = byte(x, at);
        else if (key == "key_bytes") {
            const Bytes k = hex(x, at);
            if (k.size() != 2) fail(at, "expected two key bytes");
            c.keyByte1 = k[0];
            c.keyByte2 = k[1];
        } else if (key == "kw_init_mode") c.kwInitMode = static_cast<uint8_t>(number(x, at, 3));
        else if (key == "block_size") c.blockSize = static_cast<uint8_t>(number(x, at, 0xFF));
        else if (key == "timing") {
            // The four bytes go unchanged into the ECU's parameter response; its own pace comes
            // from "reaction_us" and the delays, not from these.
            const Bytes t = hex(x, at);
            if (t.size() != 4) fail(at, "expected the four timing bytes T1 T2 T3 T4");
            c.t1 = t[0];
            c.t2 = t[1];
            c.t3 = t[2];
            c.t4 = t[3];
        } else if (key == "asks_ack") c.asksAck = flag(x, at);
        else if (key == "ack_every") c.ackEvery = static_cast<uint8_t>(number(x, at, 15));
        else if (key == "reaction_us") c.reactionUs = static_cast<uint32_t>(number(x, at, 10000000));
        else if (key == "keep_alive_ms") c.keepAliveMs = static_cast<uint32_t>(number(x, at, 600000));
        else if (key == "kwp_address") c.kwpAddress = byte(x, at);
        else if (key == "finish_answers") c.finishAnswers = flag(x, at);
        else if (key == "first_counter") c.firstCounter = byte(x, at);
        else if (key == "identification") c.identification = answers(x, at);
        else if (key == "faults") c.faults = faults(x, at);
        else if (key == "services") {
            if (!x.is_array()) fail(at, "expected a list");
            // Entries keep their order, and the ECU's lookup takes the first that fits: a prefix
            // entry "1A" placed before an exact "1A 9B" would hide it.
            for (size_t i = 0; i < x.size(); ++i) {
                const std::string e = at + "[" + std::to_string(i) + "]";
                if (!x[i].is_object()) fail(e, "expected an object");
                checkKeys(x[i], {"request", "prefix", "answers", "unasked"}, e);
                if (!x[i].contains("request") || !x[i].contains("answers")) fail(e, "needs \"request\" and \"answers\"");
                Tp16Entry entry;
                entry.request = hex(x[i]["request"], e + ".request");
                // An empty request marked as a prefix would match everything the tester sends.
                if (entry.request.empty()) fail(e + ".request", "a request needs at least one byte");
                if (x[i].contains("prefix")) entry.prefix = flag(x[i]["prefix"], e + ".prefix");
                entry.answers = answers(x[i]["answers"], e + ".answers");
                // Only KW1281 requests make use of these; the KWP2000 side looks at "answers"
                // alone.
                if (x[i].contains("unasked")) entry.unasked = answers(x[i]["unasked"], e + ".unasked");
                c.table.push_back(std::move(entry));
            }
        }
    }
    return c;
}

}  // namespace zv::sim
