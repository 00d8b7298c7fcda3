"""Opens N TLS connections, each waiting on GET /api/inbox?wait=25, then queues a file and
measures how long until every poll is answered, and the program's memory meanwhile."""
import asyncio
import ssl
import subprocess
import sys
import time

n, address, port, host, ca, token, pid, program, queued = sys.argv[1:]
n, port = int(n), int(port)


def resident(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return line.split(":")[1].strip()


async def poll(context, ready, answered):
    reader, writer = await asyncio.open_connection(address, port, ssl=context, server_hostname=host)
    writer.write(f"GET /api/inbox?wait=25&have= HTTP/1.1\r\nHost: {host}\r\n"
                 f"Authorization: Bearer {token}\r\n\r\n".encode())
    await writer.drain()
    ready.append(1)
    await reader.readuntil(b"\r\n\r\n")
    answered.append(time.monotonic())
    writer.close()


async def main():
    context = ssl.create_default_context(cafile=ca)
    ready, answered = [], []
    rss_before = resident(pid)
    tasks = []
    for i in range(n):
        tasks.append(asyncio.create_task(poll(context, ready, answered)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    while len(ready) < n:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1.0)  # every request has reached its handler
    rss_waiting = resident(pid)
    open(queued, "w").write("x")
    # The send request settles for 700 ms before it queues; the clock starts at the first answer,
    # which comes as the file is queued.
    subprocess.run([program, "--send", queued], check=True)
    await asyncio.gather(*tasks)
    spread = (max(answered) - min(answered)) * 1000
    print(f"  memory before {rss_before}, with {n} polls waiting {rss_waiting}")
    print(f"  first to last answer after queuing: {spread:.0f} ms")


asyncio.run(main())
