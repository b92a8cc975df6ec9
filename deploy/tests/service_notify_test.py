#!/usr/bin/python3
"""The daemon's messages to a service manager, which the systemd unit's
Type=notify relies on: READY=1 only once it serves, STOPPING=1 when shutdown
begins, no READY=1 from a start that fails (which exits with status 1), and
no harm when there is no service manager or its socket is gone.

The test plays the service manager: it binds the datagram socket that
NOTIFY_SOCKET names, as systemd does, and runs the daemon over the fake
engine.

  service_notify_test.py --daemon BIN --engine-lib-dir DIR --proto FILE
"""

import argparse
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_support as support  # noqa: E402


class NotifySocket:
    """The service manager's end: an AF_UNIX datagram socket."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)

    def next_message(self):
        """The next message as a dict of its assignments; None once the guard
        time passes without one."""
        self.sock.settimeout(support.START_GUARD_SECONDS)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        fields = {}
        for line in data.decode().splitlines():
            key, _, value = line.partition("=")
            fields[key] = value
        return fields

    def pending(self):
        """Every message already queued, without waiting."""
        self.sock.setblocking(False)
        messages = []
        try:
            while True:
                messages.append(self.sock.recv(4096).decode())
        except BlockingIOError:
            pass
        return messages

    def close(self):
        self.sock.close()


def health_status(stubs, port, service):
    import grpc
    _, _, health_pb2, health_pb2_grpc = stubs
    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        stub = health_pb2_grpc.HealthStub(channel)
        reply = stub.Check(health_pb2.HealthCheckRequest(service=service),
                           timeout=support.START_GUARD_SECONDS)
        return health_pb2.HealthCheckResponse.ServingStatus.Name(reply.status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--engine-lib-dir", required=True)
    parser.add_argument("--proto", required=True)
    args = parser.parse_args()
    work = support.scratch_dir("quarvel-notify-")
    stubs = support.load_stubs(args.proto, os.path.join(work, "stubs"))

    def daemon(name, env):
        return support.Daemon(args.daemon, args.engine_lib_dir,
                              os.path.join(work, name), extra_env=env)

    def ready_then_stopping():
        manager = NotifySocket(os.path.join(work, "notify.sock"))
        d = daemon("serving", {"NOTIFY_SOCKET": manager.path})
        try:
            d.start()
            ready = manager.next_message()
            assert ready is not None, "no message before the guard time"
            assert ready.get("READY") == "1", "first message %r" % ready
            assert support.LISTENING_LINE in d.log(), \
                "READY=1 came before the listening line"
            # What READY=1 promises: the daemon answers, and says SERVING.
            for service in ("", "qv_serving.QVService"):
                status = health_status(stubs, d.port, service)
                assert status == "SERVING", \
                    "health of %r after READY=1: %s" % (service, status)
            d.terminate()
            stopping = manager.next_message()
            assert stopping is not None and stopping.get("STOPPING") == "1", \
                "after SIGTERM: %r" % stopping
            status = d.wait()
            assert status == 0, "exit status %d" % status
        finally:
            d.__exit__()
            manager.close()

    def failed_start_sends_no_ready():
        manager = NotifySocket(os.path.join(work, "failed.sock"))
        d = daemon("failed", {"NOTIFY_SOCKET": manager.path})
        d.model = (os.path.join(work, "no-such-model", "1"), "identity")
        try:
            try:
                d.start(tries=1)
            except RuntimeError:
                pass  # expected: it never listens
            else:
                raise AssertionError("a daemon without a model listened")
            assert d.process.returncode == 1, \
                "exit status %d" % d.process.returncode
            messages = manager.pending()
            assert not any("READY=1" in m for m in messages), \
                "a failed start sent %r" % messages
        finally:
            d.__exit__()
            manager.close()

    def serves_without_a_manager(env):
        def check():
            name = "plain" if not env else "gone"
            d = daemon(name, env)
            try:
                d.start()
                status = health_status(stubs, d.port, "qv_serving.QVService")
                assert status == "SERVING", "health: %s" % status
                assert d.stop() == 0, "exit status is not 0"
            finally:
                d.__exit__()
        return check

    return support.clean_up(work, support.run_checks([
        ("READY=1 once serving, STOPPING=1 on SIGTERM", ready_then_stopping),
        ("a failed start sends no READY=1", failed_start_sends_no_ready),
        ("serves with NOTIFY_SOCKET unset", serves_without_a_manager({})),
        ("serves when NOTIFY_SOCKET names no socket",
         serves_without_a_manager(
             {"NOTIFY_SOCKET": os.path.join(work, "nobody-listens")})),
    ]))


if __name__ == "__main__":
    sys.exit(main())
