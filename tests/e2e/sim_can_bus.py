"""A python-can bus on the simulator's external bus endpoint
(ZELVORN_SIM_BUS, sim/j2534/README.md): every frame completed on the
simulated bus, except its own, comes in as a can.Message, and every
message sent goes on the bus as a frame of the endpoint's SocketCAN
layout. So an ECU written on python-can (or on a package built on it, such
as can-isotp) joins the bus beside the simulator's own ECUs."""

import os
import select
import socket
import struct
import sys
import tempfile

try:
    import can
except ImportError:
    # python3-can is a Debian package; an interpreter of the same version
    # installed beside Debian's (pyenv) finds it in Debian's folder, after
    # its own packages.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import can
    except ImportError:
        can = None

CAN_FRAME = struct.Struct("=IB3x8s")     # struct can_frame
CANFD_FRAME = struct.Struct("=IBB2x64s")  # struct canfd_frame
EFF_FLAG = 0x80000000
RTR_FLAG = 0x40000000
ERR_FLAG = 0x20000000
BRS = 0x01


class SimCanBus(can.BusABC if can is not None else object):
    """channel: the path of the simulator's bus endpoint."""

    def __init__(self, channel, **kwargs):
        self._folder = tempfile.mkdtemp(prefix="zv-can-bus-")
        self._own = os.path.join(self._folder, "peer.sock")
        self._endpoint = channel
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self._own)
        self._sock.sendto(b"join", channel)
        self.channel_info = "simulator bus endpoint %s" % channel
        super().__init__(channel=channel, **kwargs)

    def send(self, msg, timeout=None):
        can_id = msg.arbitration_id | (EFF_FLAG if msg.is_extended_id else 0)
        data = bytes(msg.data)
        if msg.is_fd:
            datagram = CANFD_FRAME.pack(can_id, len(data), BRS if msg.bitrate_switch else 0, data.ljust(64, b"\0"))
        else:
            datagram = CAN_FRAME.pack(can_id, len(data), data.ljust(8, b"\0"))
        try:
            self._sock.sendto(datagram, self._endpoint)
        except OSError as error:
            raise can.CanOperationError("the simulator's bus endpoint is gone: %s" % error) from error

    def _recv_internal(self, timeout):
        if not select.select([self._sock], [], [], timeout)[0]:
            return None, False
        datagram = self._sock.recv(CANFD_FRAME.size + 1)
        if len(datagram) == CAN_FRAME.size:
            can_id, length, data = CAN_FRAME.unpack(datagram)
            fd, brs = False, False
        elif len(datagram) == CANFD_FRAME.size:
            can_id, length, flags, data = CANFD_FRAME.unpack(datagram)
            fd, brs = True, bool(flags & BRS)
        else:
            return None, False
        if can_id & (RTR_FLAG | ERR_FLAG):
            return None, False
        msg = can.Message(arbitration_id=can_id & 0x1FFFFFFF, is_extended_id=bool(can_id & EFF_FLAG),
                          data=data[:length], is_fd=fd, bitrate_switch=brs, channel=self._endpoint)
        return msg, False

    def shutdown(self):
        self._sock.close()
        try:
            os.unlink(self._own)
            os.rmdir(self._folder)
        except OSError:
            pass
        super().shutdown()
