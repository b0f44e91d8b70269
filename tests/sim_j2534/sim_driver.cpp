// A small tester that drives the simulated device through the shared
// library exactly as a PassThru client does (dlopen), for the tests that
// look at it from outside: capture files checked with tshark and the
// external bus endpoint with a peer in another language.
//
//   sim_j2534_driver LIBRARY COMMAND...
//     uds REQ_ID RESP_ID HEX     ISO-TP request; prints "response HEX" per answer
//                                until a final one (0x78 pending answers are printed too)
//     send ID HEX                one raw frame (ids above 7FF are 29-bit)
//     expect ID TIMEOUT_MS       waits for a frame with ID; prints "frame ID HEX"
//     wait MS                    keeps polling for MS milliseconds
// Exits 0 when every command succeeded, 1 on a failed command, 2 on misuse.
#include "platform/j2534/j2534.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Filled by openDevice() through dlsym(). The send and receive helpers call through these
// pointers, so openDevice() must have succeeded before any command runs.
struct Api {
    PTOPEN open;
    PTCLOSE close;
    PTCONNECT connect;
    PTREADMSGS read;
    PTWRITEMSGS write;
    PTSTARTMSGFILTER filter;
    PTIOCTL ioctl;
};

// A received CAN frame; `data` leaves out the four identifier bytes that lead PASSTHRU_MSG::Data.
struct Frame {
    uint32_t id;
    bool echo;
    Bytes data;
};

Api g_api;
unsigned long g_channel = 0;

// Takes two digits per byte with no separators: "023E00" gives 02 3E 00. std::stoul throws when a
// pair does not start with a number.
Bytes parseHex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        text += b;
    }
    return text;
}

// PassThru CAN messages carry the identifier in the first four data bytes, high byte first, so
// 0x7E0 becomes 00 00 07 E0 and DataSize is four more than the payload. The identifier's value
// alone picks the 29-bit format. `n` goes in as the count to write and comes back as the count
// written, hence both checks.
bool sendFrame(uint32_t id, const Bytes& data)
{
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN;
    msg.TxFlags = id > 0x7FF ? CAN_29BIT_ID : 0;
    msg.DataSize = 4 + data.size();
    for (int i = 0; i < 4; ++i) {
        msg.Data[i] = static_cast<unsigned char>(id >> (24 - 8 * i));
    }
    std::copy(data.begin(), data.end(), msg.Data + 4);
    unsigned long n = 1;
    return g_api.write(g_channel, &msg, &n, 0) == STATUS_NOERROR && n == 1;
}

// The next received (non-echo) frame, polling until the deadline.
bool receiveFrame(Frame& out, Clock::time_point deadline)
{
    // The read has a zero timeout, so the waiting is done here, with a short sleep after each
    // empty read. A deadline already past returns false without reading.
    while (Clock::now() < deadline) {
        PASSTHRU_MSG msg{};
        unsigned long n = 1;
        if (g_api.read(g_channel, &msg, &n, 0) == STATUS_NOERROR && n == 1) {
            out.id = uint32_t{msg.Data[0]} << 24 | uint32_t{msg.Data[1]} << 16 | uint32_t{msg.Data[2]} << 8 | msg.Data[3];
            out.echo = (msg.RxStatus & TX_MSG_TYPE) != 0;
            out.data.assign(msg.Data + 4, msg.Data + msg.DataSize);
            // openDevice() turns LOOPBACK on, so our own transmissions come back marked
            // TX_MSG_TYPE. They are dropped without a sleep, to get at once to whatever is queued
            // behind them.
            if (!out.echo) {
                return true;
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Frames with other identifiers are consumed and lost, not kept for a later call. The deadline is
// a fixed point in time, so unrelated traffic cannot prolong the wait.
bool receiveFrom(uint32_t id, Frame& out, Clock::time_point deadline)
{
    while (receiveFrame(out, deadline)) {
        if (out.id == id) {
            return true;
        }
    }
    return false;
}

// ISO-TP sender. Up to 7 bytes fit a single frame; a longer payload starts with a first frame
// holding a 12-bit length and 6 bytes, so it may have at most 4095. For 20 bytes the frames start
// 10 14, 21 and 22, carrying 6, 7 and 7 bytes.
bool isoTpSend(uint32_t reqId, uint32_t respId, const Bytes& payload, Clock::time_point deadline)
{
    if (payload.size() <= 7) {
        Bytes sf{static_cast<uint8_t>(payload.size())};
        sf.insert(sf.end(), payload.begin(), payload.end());
        return sendFrame(reqId, sf);
    }
    Bytes ff{static_cast<uint8_t>(0x10 | (payload.size() >> 8)), static_cast<uint8_t>(payload.size())};
    ff.insert(ff.end(), payload.begin(), payload.begin() + 6);
    if (!sendFrame(reqId, ff)) {
        return false;
    }
    size_t offset = 6;
    uint8_t sn = 1;
    while (offset < payload.size()) {
        Frame fc;
        // A flow control frame must arrive before the first block and between blocks; its three
        // bytes are status, block size and minimum gap.
        if (!receiveFrom(respId, fc, deadline) || fc.data.size() < 3 || (fc.data[0] & 0xF0) != 0x30) {
            return false;
        }
        if (fc.data[0] == 0x31) {
            continue;  // wait
        }
        // Anything but "continue to send", such as overflow (0x32), ends the transfer.
        if (fc.data[0] != 0x30) {
            return false;
        }
        const int block = fc.data[1];
        // Values to 0x7F are whole milliseconds. The rest, among them the 100 to 900 microsecond
        // codes F1 to F9, become 1 ms, which is never shorter than those codes ask.
        const auto stMin = std::chrono::milliseconds(fc.data[2] <= 0x7F ? fc.data[2] : 1);
        // Block size 0 means no further flow control, so the loop runs to the end of the payload.
        // With 2 it sends two frames, then the outer loop waits for the next flow control if bytes
        // remain.
        for (int i = 0; (block == 0 || i < block) && offset < payload.size(); ++i) {
            const size_t take = std::min<size_t>(7, payload.size() - offset);
            // The sequence number is four bits wide: after 2F comes 20.
            Bytes cf{static_cast<uint8_t>(0x20 | (sn++ & 0x0F))};
            cf.insert(cf.end(), payload.begin() + static_cast<long>(offset), payload.begin() + static_cast<long>(offset + take));
            offset += take;
            std::this_thread::sleep_for(stMin);
            if (!sendFrame(reqId, cf)) {
                return false;
            }
        }
    }
    return true;
}

// The receiving side of isoTpSend(): `reqId` is needed here too, because the flow control for a
// long answer goes out under it.
bool isoTpReceive(uint32_t reqId, uint32_t respId, Bytes& out, Clock::time_point deadline)
{
    Frame f;
    if (!receiveFrom(respId, f, deadline) || f.data.empty()) {
        return false;
    }
    const uint8_t pci = f.data[0] >> 4;
    if (pci == 0) {
        const size_t length = f.data[0] & 0x0F;
        if (length + 1 > f.data.size()) return false;
        out.assign(f.data.begin() + 1, f.data.begin() + 1 + static_cast<long>(length));
        return true;
    }
    if (pci != 1 || f.data.size() < 8) {
        return false;
    }
    const size_t length = size_t{f.data[0] & 0x0Fu} << 8 | f.data[1];
    out.assign(f.data.begin() + 2, f.data.end());
    // Block size 0 and gap 0 let the peer send all the rest without pause, so this one flow
    // control serves the whole message.
    if (!sendFrame(reqId, Bytes{0x30, 0x00, 0x00})) {
        return false;
    }
    uint8_t sn = 1;
    while (out.size() < length) {
        // The first byte must be exactly the expected one, so a lost, repeated or reordered frame
        // fails the transfer instead of corrupting the data.
        if (!receiveFrom(respId, f, deadline) || f.data.empty() || f.data[0] != (0x20 | sn)) {
            return false;
        }
        sn = (sn + 1) & 0x0F;
        // Cuts off padding in the last frame: for a length of 10, six bytes came with the first
        // frame and only 4 of the next 7 are taken.
        const size_t take = std::min(f.data.size() - 1, length - out.size());
        out.insert(out.end(), f.data.begin() + 1, f.data.begin() + 1 + static_cast<long>(take));
    }
    return true;
}

// One five-second deadline covers the request and all its answers; a pending answer does not
// extend it. Any other answer is final and counts as success, a negative response included.
bool uds(uint32_t reqId, uint32_t respId, const Bytes& request)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    if (!isoTpSend(reqId, respId, request, deadline)) {
        std::printf("send failed\n");
        return false;
    }
    for (;;) {
        Bytes answer;
        if (!isoTpReceive(reqId, respId, answer, deadline)) {
            std::printf("no answer\n");
            return false;
        }
        std::printf("response %s\n", hex(answer).c_str());
        // A negative response is 7F, the service, then the code: 7F 31 78 says service 31 is still
        // being worked on.
        const bool pending = answer.size() == 3 && answer[0] == 0x7F && answer[2] == 0x78;
        if (!pending) {
            return true;
        }
    }
}

// Loads the library, resolves the functions, then opens the device and connects a raw CAN channel
// at 500 kbit/s for both identifier lengths. The handle is not closed here, since the pointers in
// g_api are valid only while the library stays loaded.
bool openDevice(const char* library)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return false;
    }
    g_api.open = reinterpret_cast<PTOPEN>(dlsym(handle, "PassThruOpen"));
    g_api.close = reinterpret_cast<PTCLOSE>(dlsym(handle, "PassThruClose"));
    g_api.connect = reinterpret_cast<PTCONNECT>(dlsym(handle, "PassThruConnect"));
    g_api.read = reinterpret_cast<PTREADMSGS>(dlsym(handle, "PassThruReadMsgs"));
    g_api.write = reinterpret_cast<PTWRITEMSGS>(dlsym(handle, "PassThruWriteMsgs"));
    g_api.filter = reinterpret_cast<PTSTARTMSGFILTER>(dlsym(handle, "PassThruStartMsgFilter"));
    g_api.ioctl = reinterpret_cast<PTIOCTL>(dlsym(handle, "PassThruIoctl"));
    unsigned long device = 0;
    if (g_api.open(nullptr, &device) != STATUS_NOERROR ||
        g_api.connect(device, CAN, CAN_ID_BOTH, 500000, &g_channel) != STATUS_NOERROR) {
        std::fprintf(stderr, "cannot open the device\n");
        return false;
    }
    SCONFIG loopback{LOOPBACK, 1};
    SCONFIG_LIST list{1, &loopback};
    g_api.ioctl(g_channel, SET_CONFIG, &list, nullptr);
    // A PassThru channel delivers no received frames until a filter passes them. The zeroed
    // message serves as mask and pattern, so no identifier bit is compared; one filter is set for
    // 11-bit and one for 29-bit frames.
    for (unsigned long flags : {0UL, static_cast<unsigned long>(CAN_29BIT_ID)}) {
        PASSTHRU_MSG mask{};
        mask.ProtocolID = CAN;
        mask.TxFlags = flags;
        mask.DataSize = 4;
        unsigned long id = 0;
        g_api.filter(g_channel, PASS_FILTER, &mask, &mask, nullptr, &id);
    }
    // Registered with atexit so that it runs both when main() returns and when need() calls
    // std::exit().
    std::atexit([] { g_api.close(1); });
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !openDevice(argv[1])) {
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (size_t i = 0; i < args.size();) {
        const std::string& command = args[i];
        // `n` counts the command word itself, so "uds" with its three arguments asks for 4. It
        // runs before the arguments are indexed, and exits directly because a lambda cannot return
        // from main().
        const auto need = [&](size_t n) {
            if (i + n >= args.size() + 1 || i + n > args.size()) {
                std::fprintf(stderr, "%s needs %zu arguments\n", command.c_str(), n - 1);
                std::exit(2);
            }
        };
        bool ok = true;
        if (command == "uds") {
            need(4);
            ok = uds(std::stoul(args[i + 1], nullptr, 16), std::stoul(args[i + 2], nullptr, 16), parseHex(args[i + 3]));
            i += 4;
        } else if (command == "send") {
            need(3);
            ok = sendFrame(std::stoul(args[i + 1], nullptr, 16), parseHex(args[i + 2]));
            i += 3;
        } else if (command == "expect") {
            need(3);
            Frame f;
            // Identifiers are read as hexadecimal, the timeout as decimal milliseconds.
            const uint32_t id = std::stoul(args[i + 1], nullptr, 16);
            ok = receiveFrom(id, f, Clock::now() + std::chrono::milliseconds(std::stoul(args[i + 2])));
            if (ok) std::printf("frame %X %s\n", f.id, hex(f.data).c_str());
            else std::printf("no frame %X\n", id);
            i += 3;
        } else if (command == "wait") {
            need(2);
            Frame f;
            receiveFrame(f, Clock::now() + std::chrono::milliseconds(std::stoul(args[i + 1])));
            i += 2;
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
        // Output to a pipe is block buffered; flushing lets a reader see each result as soon as
        // its command ends.
        std::fflush(stdout);
        if (!ok) {
            return 1;
        }
    }
    return 0;
}
