"""A KW1281 ECU outside the simulator, on its external K-line endpoint: it
answers the five-baud initialisation with its identification blocks and
then the tester's blocks, byte by byte with the complement handshake (every
byte but a block's end byte is answered by its complement), its block
counter running on from the tester's. It keeps every block of both sides
in line order, and its faults come from attributes a test sets."""

import threading

import kline_peer as p

ACK = 0x09
END_OF_COMMUNICATION = 0x06
KEY_BYTES = "01 8A"


def block_title(block):
    return block[2]


class Kw1281Peer(p.Peer):
    """services: {title and data of a request: [(title and data of an answer
    block, ms after the request), ...]}; the first answer block comes that
    long after the request's end byte, each further one after the tester's
    ACK, then an ACK."""

    def __init__(self, identification, services):
        super().__init__({})
        self.identification = [bytes(b) for b in identification]
        self.services = {bytes(k): [(bytes(b), ms) for b, ms in v] for k, v in services.items()}
        # Faults: the keep-alive (the tester's ACK after one of the ECU's)
        # of this number, from 1, gets no complement and the ECU falls
        # silent; or the ECU begins a block of its own in place of the
        # complement of that keep-alive's first byte.
        self.silent_at_keep_alive = None
        self.block_at_keep_alive = None
        # A pause before each identification block after the first (real
        # time, so that a new initialisation meanwhile drops the block).
        self.identification_pause = 0.0
        # The ECU's time from the tester's complement to its next byte (ms
        # after its previous byte; None: at once).
        self.byte_delay_ms = None
        # The first byte after the next five-baud initialisation reaches the
        # line this much later (real time), even when the tester has begun a
        # new initialisation meanwhile: a byte already under way.
        self.first_byte_late_s = None
        self.state = threading.RLock()
        self.generation = 0
        self.blocks = []  # ("ecu" or "tester", the whole block), in line order
        self.keep_alives = 0
        self.asleep()

    def ecu(self, key_bytes=KEY_BYTES, address=0x01):
        entry = super().ecu(key_bytes, address)
        entry["sends_inverted_address"] = False
        return entry

    def asleep(self):
        self.mode = "asleep"
        self.out, self.index, self.rx, self.queue = b"", 0, bytearray(), []
        self.counter = 0

    def on_event(self, event):
        with self.state:
            if event["event"] == "five_baud":
                self.generation += 1
                self.asleep()
                self.queue = [(b, "identification") for b in self.identification[1:]]
                self.send_block(self.identification[0])
            elif event["event"] == "tester":
                for byte in bytes.fromhex(event["data"]):
                    self.tester_byte(byte)

    def send_later(self, title_and_data, seconds):
        generation = self.generation

        def send():
            with self.state:
                if generation == self.generation and self.mode != "asleep":
                    self.send_block(title_and_data)
        self.mode = "pause"
        threading.Timer(seconds, send).start()

    def put_byte(self, byte, after_ms=None):
        self.put(p.send(bytes([byte]), after_ms=after_ms, gap_ms=0))

    def send_block(self, title_and_data, after_ms=None):
        self.counter = (self.counter + 1) & 0xFF
        self.out = bytes([len(title_and_data) + 2, self.counter]) + title_and_data + b"\x03"
        self.index = 0
        self.mode = "send"
        late, self.first_byte_late_s = self.first_byte_late_s, None
        if late is not None:
            threading.Timer(late, self.put_byte, (self.out[0],)).start()
            return
        self.put_byte(self.out[0], after_ms)

    def tester_byte(self, byte):
        if self.mode == "send":
            if byte != (~self.out[self.index]) & 0xFF:
                self.asleep()  # a broken handshake
                return
            self.index += 1
            self.put_byte(self.out[self.index], self.byte_delay_ms)
            if self.index == len(self.out) - 1:
                self.blocks.append(("ecu", self.out))
                self.mode, self.rx = "receive", bytearray()
        elif self.mode == "receive":
            self.rx.append(byte)
            if len(self.rx) == 1 and self.keep_alive_begins():
                return
            if len(self.rx) < self.rx[0] + 1:
                self.put_byte((~byte) & 0xFF)
            else:
                self.tester_block(bytes(self.rx))

    def keep_alive_begins(self):
        """At the first byte of a tester block after an ACK of the ECU's with
        nothing more to send: True when a fault takes the line over."""
        if self.queue or not self.blocks or block_title(self.blocks[-1][1]) != ACK:
            return False
        self.keep_alives += 1
        if self.keep_alives == self.silent_at_keep_alive:
            self.asleep()
            return True
        if self.keep_alives == self.block_at_keep_alive:
            self.asleep()
            self.put_byte(0x0F)  # the length byte of a block out of turn
            return True
        return False

    def tester_block(self, block):
        self.blocks.append(("tester", block))
        self.counter = block[1]
        title_and_data = block[2:-1]
        title = title_and_data[0]
        if title == END_OF_COMMUNICATION:
            self.asleep()
        elif title == ACK and self.queue:
            answer, ms = self.queue.pop(0)
            if ms == "identification":
                self.send_later(answer, self.identification_pause)
            else:
                self.send_block(answer, ms)
        elif title == ACK:
            self.send_block(bytes([ACK]), 0)
        elif title_and_data in self.services:
            answers = list(self.services[title_and_data])
            first, ms = answers.pop(0)
            self.queue = [(b, 0) for b, _ in answers]
            self.send_block(first, ms)
        else:
            self.send_block(bytes([ACK]), 0)

    def counters_run_on(self):
        """Whether every block's counter is the one after the block before."""
        counters = [b[1] for _, b in self.blocks]
        return all((b - a) & 0xFF == 1 for a, b in zip(counters, counters[1:]))
