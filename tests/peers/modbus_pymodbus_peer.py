#!/usr/bin/python3
# A real Modbus TCP slave for the tests, on pymodbus (Debian's python3-pymodbus):
#   modbus_pymodbus_peer.py server PORT
# serves holding registers 0..199 (100 = 0x0001, 101 = 0x0002, the rest 0)
# and input registers 0..99 (7 = 250) to any unit id, addresses counted from
# 0 as on the wire, on 127.0.0.1:PORT until it is ended. It prints "ready"
# once it listens.
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

logging.disable(logging.CRITICAL)


def context():
    holding = [0] * 200
    holding[100] = 0x0001
    holding[101] = 0x0002
    inputs = [0] * 100
    inputs[7] = 250
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, holding),
        ir=ModbusSequentialDataBlock(0, inputs),
        co=ModbusSequentialDataBlock(0, [0] * 100),
        di=ModbusSequentialDataBlock(0, [0] * 100),
        zero_mode=True)
    return ModbusServerContext(slaves=slave, single=True)


async def serve(port):
    loop = asyncio.get_running_loop()
    loop.call_later(0.3, lambda: print("ready", flush=True))
    await StartAsyncTcpServer(context=context(), address=("127.0.0.1", port))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "server":
        sys.exit(2)
    asyncio.run(serve(int(sys.argv[2])))
